// The TLS tests' peer helpers (test PKI, server processes) built into the
// HTTP test program too.
#include "../Tls/TlsPeer.cpp"
