// The tuskel command: one entry function per subcommand and the helpers they share.
#pragma once

#include <cstdint>
#include <string>

namespace tuskel {
namespace cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Each takes its own argv, argv[0] being the subcommand's name, and returns the exit
// status of the tuskel process.
int RecordMain(int argc, char** argv);
int ReportMain(int argc, char** argv);
int KernelsMain(int argc, char** argv);
int DiffMain(int argc, char** argv);

// One line "tuskel <command>: <message>" on standard error, the message as ShownText.
void PrintError(const std::string& command, const std::string& message);

// The usage error for what getopt_long returned as ':' (a value missing) or '?' (an
// unknown option), the option being argv[optind - 1]. Returns kExitUsage.
int OptionError(const std::string& command, int getopt_result, const char* option);

// Reads a whole regular file of at most max_bytes, never blocking on a FIFO or a device;
// false with the reason in *error (a larger file is refused by its size, unread).
bool ReadWholeFile(const std::string& path, uint64_t max_bytes, std::string* data,
                   std::string* error);

// Parses a decimal integer in [min, max]; false for anything else.
bool ParseInteger(const std::string& text, long long min, long long max, long long* value);

}  // namespace cli
}  // namespace tuskel
