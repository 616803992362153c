/*
 * Reads a certificate's extensions in two steps: Begin passes the fields behind the public key and
 * stores a cursor over the extension list in m_list, and each Next call takes one entry off that
 * cursor, so Begin has to return 1 before Next is used.
 */
#include "ZClasses/X509/ZCertExtensions.h"

#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

bool OidIs(const ZDerElement& oid, const uint8_t* bytes, int32_t length) {
  return DerContentsEqual(oid, bytes, length);
}

int ZCertExtensionWalk::Begin(const uint8_t* cert, int32_t length) {
  ZDerCursor c;
  if (!CertCursorAfterSpki(cert, length, &c)) return -1;
  while (c.PeekTag() == kDerIssuerUniqueIdTag || c.PeekTag() == kDerSubjectUniqueIdTag) {
    if (!c.Next(nullptr)) return -1;
  }
  if (c.AtEnd()) return 0;
  ZDerElement extensions;
  if (!c.Next(kDerExtensionsTag, &extensions) || !c.AtEnd()) return -1;
  ZDerCursor inner(extensions);
  ZDerElement list;
  if (!inner.Next(kDerSequence, &list) || !inner.AtEnd()) return -1;
  m_list = ZDerCursor(list);
  return 1;
}

int ZCertExtensionWalk::Next(ZCertExtension* out) {
  if (m_list.AtEnd()) return 0;
  ZDerElement entry;
  if (!m_list.Next(kDerSequence, &entry) || entry.contentLength <= 1) return -1;
  ZDerCursor e(entry);
  // Filled locally first, so *out stays untouched on 0 and -1, and critical stays false when the
  // entry carries no BOOLEAN.
  ZCertExtension ext;
  if (!e.Next(kDerOid, &ext.oid)) return -1;
  if (e.PeekTag() == kDerBoolean) {
    ZDerElement flag;
    if (!e.Next(&flag) || flag.contentLength != 1) return -1;
    if (flag.contents[0] != 0x00 && flag.contents[0] != 0xFF) return -1;
    ext.critical = flag.contents[0] == 0xFF;
  }
  if (!e.Next(kDerOctetString, &ext.value) || !e.AtEnd()) return -1;
  *out = ext;
  return 1;
}

}  // namespace zulvar
