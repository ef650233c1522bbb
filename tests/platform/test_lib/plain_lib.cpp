// A loadable library without a version record.
extern "C" __attribute__((visibility("default"))) int qel_test_plain() { return 7; }
