// The peer helpers of the TLS client tests, shared with this program.
#include "../Tls/TlsPeer.cpp"
