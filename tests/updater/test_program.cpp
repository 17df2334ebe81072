// A stand-in for the program during update and install tests: appends its arguments as one line
// to the file named by PELKO_TEST_MARKER, or with "--wait" sleeps until it is ended.
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  if (const char* marker = std::getenv("PELKO_TEST_MARKER")) std::ofstream(marker, std::ios::app) << line << "\n";
  if (line == "--wait") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
