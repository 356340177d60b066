// The AddressSanitizer settings the main road's test host starts with; the
// run's ASAN_OPTIONS add to them.
//
// GCC 12's runtime takes a dynamic TLS block of a library loaded at run
// time (the file request manager and the libraries under it) for one with
// the header of a glibc older than 2.25 whenever the block happens to start
// 16 bytes into a page. It then records a wild range, and the leak check at
// exit dies reading it ("Tracer caught signal 11") after every test passed,
// in the runs where the allocations fall that way. Without that
// interception the leak check does not scan those blocks for pointers: that
// can only add leak reports, never hide one.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
#endif
