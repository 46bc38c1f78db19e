// Sanitizer options of the Core ML tests, which load the plug-in and the
// runtime's libraries, with their dynamic thread-local storage, by dlopen.
//
// GCC 12's LeakSanitizer guesses the layout of each dynamic TLS block from
// its address and, for some addresses, scans a range that is not memory and
// crashes after every test has passed ("Tracer caught signal 11"). Not
// intercepting __tls_get_addr leaves those blocks unscanned; static TLS,
// stacks and globals are still scanned.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
