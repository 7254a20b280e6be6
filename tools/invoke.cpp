#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: keldane-invoke NAME [JSON-ARGS]\n");
    return 2;
  }
  std::fprintf(stderr, "Command %s not found\n", argv[1]);
  return 1;
}
