/* A tiny shared library for the loader's tests. */
__attribute__((visibility("default"))) int brindlex_platform_test_answer(void) { return 42; }
