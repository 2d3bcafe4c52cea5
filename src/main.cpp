/*
 * Hands the process to run_process, which never returns to main.
 */
#include "main/async_main.hpp"

int main(int argc, char** argv) { quorlan_mcp::app::run_process(argc, argv); }
