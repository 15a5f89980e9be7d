// LeakSanitizer's built-in suppressions for every program of a sanitizer build: SDL's video and audio
// set-up makes libdbus keep a buffer for the life of the process, which is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
