// tuskel-rtdriver: a scriptable application over the device runtime. Every command-line
// argument is one command; each prints one result line. The command language is described
// in sim/README.md.
#include "sim/driver/driver.h"
#include "sim/driver/words.h"

int main(int argc, char** argv) {
  tuskel::driver::Driver driver;
  for (int i = 1; i < argc; ++i) {
    try {
      driver.Run(argv[i]);
    } catch (const tuskel::driver::Failure& failure) {
      tuskel::driver::Print("error %s", failure.text.c_str());
      return 2;
    }
  }
  return 0;
}
