// The TLS tests' peer helpers (test PKI, server processes) built into the
// application test program too, for the update-site peer.
#include "../Tls/TlsPeer.cpp"
