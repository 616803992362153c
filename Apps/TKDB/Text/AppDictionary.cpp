/*
 * Holds the interface's Chinese texts with their English forms in one constant table and hands out
 * a pointer to it.
 */
#include "TKDB/Text/AppDictionary.h"

using zulvar::I18nPair;

namespace {

const I18nPair kPairs[] = {
    {"塔维数据库", "Tarvik DB"},
    {"全类型数据库统一连接与管理工作台", "Unified Multi-Model Database Management Workbench"},
    {"数据库连接", "Connections"},
    {"+ 新建连接", "+ New Connection"},
    {"一键初始化本地演示库", "Init Local Demo DBs"},
    {"测试连接", "Test Connection"},
    {"刷新结构", "Refresh Structure"},
    {"执行操作", "Execute"},
    {"保存为代码片段", "Save Snippet"},
    {"查询与命令工作台", "Query & Command Workbench"},
    {"结构与对象浏览", "Structure & Objects"},
    {"代码片段库", "Saved Snippets"},
    {"执行历史", "Execution History"},
    {"全部类别", "All Categories"},
    {"最小化", "Minimize"},
    {"最大化", "Maximize"},
    {"关闭", "Close"},
};

}  // namespace

const I18nPair* AppDictionary(int* count) {
  // Taken from the array itself, so a new pair needs no count changed. The table is static, so the
  // pointer stays valid.
  if (count) *count = static_cast<int>(sizeof kPairs / sizeof kPairs[0]);
  return kPairs;
}
