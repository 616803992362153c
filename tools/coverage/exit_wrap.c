/* Linked into every program of the coverage build (-Wl,--wrap=_exit): the
   programs end through _exit once their exit hooks ran, which skips the
   profile runtime's own writer at exit, so the counters are written first. */
int __llvm_profile_write_file(void);
void __real__exit(int status) __attribute__((noreturn));

void __wrap__exit(int status) __attribute__((noreturn));
void __wrap__exit(int status) {
  __llvm_profile_write_file();
  __real__exit(status);
}
