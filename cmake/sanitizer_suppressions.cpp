// LeakSanitizer's built-in suppressions for every program of a sanitizer build: SDL's video and audio
// set-up makes libdbus keep a buffer for the life of the process, and the Vulkan driver keeps what a
// window surface's swapchain holds (the surface lives to the end of the process); neither is a leak
// of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libvulkan_lvp.so\n"; }
