#pragma once
// Where a test finds its inputs; defined in the build's generated zq_test_paths.cpp and
// reached through the ZQ_FIXTURES, ZQ_BINARY, ZQ_TESTSVC_BINARY and ZQ_SOURCE_DIR macros, and
// for a test driver of tests/drivers/ through ZQ_<DRIVER> (ZQ_SVCMODEL, for one).
const char* zq_test_fixtures_dir();
const char* zq_test_binary_path();
const char* zq_test_testsvc_path();
const char* zq_test_source_dir();
const char* zq_test_tool_path(const char* tool);
