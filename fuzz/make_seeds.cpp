// Writes the seed corpus of each fuzz harness: small valid inputs and the edge cases around them.
// Usage: make_seeds FOLDER  (creates FOLDER/string_table, ...)
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void write_seed(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void string_table_seeds(const fs::path& folder) {
  const std::vector<std::string> seeds = {
      "3A0$20 \"Menu\"\r\n",
      "10$8$77 \"Hi\"\r\n10 8 \"Hi\"\r\n",
      " 10$8 \"Hi\"\r\n 10 8 \"Hi\"\r\n",
      "0$4 \"a@@b@0Ac@00d\"\r\n0$4 \"@5Z@ 5@-1@G1@0x@\"\r\n",
      "0$2 \"say \"hi\" now\"   \r\n0$0 \"\"\r\n0$1 \"\r\n",
      "-0x10$+0X2 \"\xC0\xFF\xA8\"\r\nFFFFFFFF$FFFF \"x\"\r\n123456789$12345 \"y\"\r\n",
      std::string("0$4 \"ab\0cd\"\r\n0$4 \"tail\"", 23),
      "0$2000 \"" + std::string(300, 'z') + "\"\r\n",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    write_seed(folder, "seed" + std::to_string(i), seeds[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  string_table_seeds(root / "string_table");
  return 0;
}
