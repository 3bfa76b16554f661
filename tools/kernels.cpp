// tuskel kernels: the kernels of device binaries, read with the collector's own ELF
// reader and named as the collector records them.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "tools/cli.h"
#include "tools/text_escape.h"
#include "tools/text_table.h"
#include "utils/result_file.h"

namespace tuskel {
namespace cli {
namespace {

const char kCommand[] = "kernels";

const char kUsage[] =
    "Usage: tuskel kernels [--json] FILE...\n"
    "Lists the kernels of device binaries in symbol table order: the name under which\n"
    "the collector records their launches, the symbol's name, value and size. A file\n"
    "larger than 1 GiB, or one that is not a regular file, is refused unread and the\n"
    "other files are still listed.\n"
    "\n"
    "Options:\n"
    "      --json   one JSON document instead of the tables\n"
    "  -h, --help   show this help\n";

// Device binaries are a few megabytes; anything larger than this is refused by its size
// before a byte of it is read.
constexpr uint64_t kMaxBinaryBytes = uint64_t{1} << 30;

// One listed kernel: name is derived from symbol, value and size are copied from what the ELF
// reader returned.
struct Kernel {
  std::string name;
  std::string symbol;
  uint32_t value = 0;
  uint32_t size = 0;
};

// The outcome for one FILE argument. When error is set, kernels is empty; an empty list without an
// error means the file was read and has no kernels.
struct FileKernels {
  std::string file;
  std::string error;  // empty when the file was read
  std::vector<Kernel> kernels;
};

// Prints nothing and returns failures in error, so that one bad file does not keep the caller from
// going on to the next.
FileKernels ReadKernels(const std::string& file) {
  FileKernels result;
  result.file = file;
  std::string image;
  if (!ReadWholeFile(file, kMaxBinaryBytes, &image, &result.error)) return result;
  // The reader takes the header's 64 bytes for granted.
  if (image.size() < 64) {
    result.error = "not an ELF64 image the reader accepts (too short)";
    return result;
  }
  elf::rtElfData elf_data{};
  elf_data.image_size = image.size();
  // The kernel array and the section headers are both released here. Each gets its owner before
  // the null test, so the early return frees the headers too; elf_data starts zeroed, so headers
  // the reader did not set are a null pointer.
  std::unique_ptr<elf::rtElfKernel[]> kernels(elf::ProcessObject(image.data(), &elf_data));
  std::unique_ptr<elf::Elf_Internal_Shdr[]> headers(elf_data.section_headers);
  if (!kernels) {
    result.error = "not an ELF64 image the reader accepts";
    return result;
  }
  for (uint32_t i = 0; i < elf_data.kernel_num; ++i) {
    Kernel kernel;
    // The name is a fixed-size array; strnlen stops at its end should the name fill it without a
    // terminator.
    kernel.symbol = std::string(kernels[i].name, strnlen(kernels[i].name, sizeof(kernels[i].name)));
    kernel.name = std::string(result_file::RecordedKernelName(kernel.symbol));
    kernel.value = kernels[i].value;
    kernel.size = kernels[i].size;
    result.kernels.push_back(kernel);
  }
  return result;
}

// A file without kernels gets just its count line, "0 kernels", and no table.
void PrintTable(const FileKernels& file) {
  std::cout << ShownText(file.file) << ": " << file.kernels.size() << " kernel"
            << (file.kernels.size() == 1 ? "" : "s") << "\n";
  if (file.kernels.empty()) return;
  TextTable table({"Name", "Symbol", "Value", "Size"}, {false, false, false, false});
  for (const auto& k : file.kernels) {
    // "0x", eight digits and the terminator take 11 bytes; 4096 prints as 0x00001000.
    char value[16];
    std::snprintf(value, sizeof(value), "0x%08x", k.value);
    table.Add({k.name, k.symbol, value, std::to_string(k.size)});
  }
  table.Print(std::cout, "  ");
}

// Files that failed stay in the list with an error in place of kernels, so the entries match the
// FILE arguments one for one and in order. Values are plain decimal numbers here, not hexadecimal
// as in the table.
void PrintJson(const std::vector<FileKernels>& files) {
  std::cout << "{\"files\": [";
  for (size_t f = 0; f < files.size(); ++f) {
    const auto& file = files[f];
    std::cout << (f ? "," : "") << "\n  {\"file\": " << JsonString(file.file);
    if (!file.error.empty()) {
      std::cout << ", \"error\": " << JsonString(file.error) << "}";
      continue;
    }
    std::cout << ", \"kernels\": [";
    for (size_t i = 0; i < file.kernels.size(); ++i) {
      const auto& k = file.kernels[i];
      std::cout << (i ? "," : "") << "\n    {\"name\": " << JsonString(k.name)
                << ", \"symbol\": " << JsonString(k.symbol) << ", \"value\": " << k.value
                << ", \"size\": " << k.size << "}";
    }
    std::cout << "]}";
  }
  std::cout << "\n]}\n";
}

}  // namespace

int KernelsMain(int argc, char** argv) {
  // Outside the range of a char, so it cannot be mistaken for 'h' or '?'.
  enum { kJson = 256 };
  static const struct option kLongOptions[] = {{"json", no_argument, nullptr, kJson},
                                               {"help", no_argument, nullptr, 'h'},
                                               {nullptr, 0, nullptr, 0}};
  // Zero resets glibc's getopt completely, and opterr off leaves the error text to OptionError.
  optind = 0;
  opterr = 0;
  bool json = false;
  int c;
  // No option here takes a value, so the string needs no leading ':' and every error arrives as
  // '?'.
  while ((c = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
    if (c == kJson) {
      json = true;
    } else if (c == 'h') {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return OptionError(kCommand, c, argv[optind - 1]);
    }
  }
  if (optind == argc) {
    PrintError(kCommand, "no FILE given (see tuskel kernels --help)");
    return kExitUsage;
  }
  std::vector<FileKernels> files;
  bool failed = false;
  // Tables go out as each file is read, while JSON waits until all are in, being one document.
  // Errors go to standard error in both modes.
  for (int i = optind; i < argc; ++i) {
    files.push_back(ReadKernels(argv[i]));
    // This reference holds only until the next push_back, which may move the elements; it is not
    // used beyond this round.
    const FileKernels& file = files.back();
    if (!file.error.empty()) {
      PrintError(kCommand, file.file + ": " + file.error);
      failed = true;
    } else if (!json) {
      PrintTable(file);
    }
  }
  if (json) PrintJson(files);
  std::cout.flush();
  // One failed file is enough for a failure status, although the others have been listed.
  return failed ? kExitFailure : 0;
}

}  // namespace cli
}  // namespace tuskel
