// How well the translator's scan finds texts in binary: generated files of random bytes with
// planted UTF-16 texts (English, Polish, Greek, Russian words, as a game's menus and messages
// hold them), each right after random bytes and ended by U+0000 or padding spaces, as slots are.
// Prints the share of planted texts found with their exact boundaries and the texts found in the
// random bytes, per MiB, and how many of the slots found the slot check refuses on the same file
// (the goal is none: what the kit extracts, it takes back); a plain program
// (bench/scan_precision.sh builds and runs it).
//   scan_precision [FILES [TEXTS_PER_FILE [MIB_PER_FILE]]]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sorvane/slot_scan.h"

namespace {

struct Planted {
  std::uint64_t offset;
  std::u16string text;
  std::uint64_t end;  // the first byte after its terminator or padding
};

// Letters per language; the first of each word may be capital.
struct Language {
  const char* name;
  std::u16string small;
  std::u16string capital;
};

const Language kLanguages[] = {
    {"English", u"abcdefghijklmnopqrstuvwxyz", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"Polish", u"aąbcćdeęfghijklłmnńoóprsśtuwyzźż", u"AĄBCĆDEĘFGHIJKLŁMNŃOÓPRSŚTUWYZŹŻ"},
    {"Greek", u"αβγδεζηθικλμνξοπρστυφχψωάέήίόύώ", u"ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ"},
    {"Russian", u"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", u"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЭЮЯ"},
};

// A text of at least the scan's default minimum of 4 units.
std::u16string make_text(std::mt19937_64& random, const Language& language) {
  std::u16string text;
  const int words = 1 + static_cast<int>(random() % 5);
  for (int w = 0; w < words; ++w) {
    if (w > 0) text += u' ';
    const int letters = (w == 0 ? 4 : 2) + static_cast<int>(random() % 8);
    for (int i = 0; i < letters; ++i) {
      const std::u16string& set = w == 0 && i == 0 ? language.capital : language.small;
      text += set[random() % set.size()];
    }
  }
  switch (random() % 8) {
    case 0:
      text += u"...";
      break;
    case 1:
      text += u'!';
      break;
    case 2:
      text += u":";
      break;
    case 3:
      text += u"\n" + text;  // a message of two lines
      break;
    default:
      break;
  }
  return text;
}

void put_units(std::vector<std::uint8_t>& file, std::uint64_t at, std::u16string_view units) {
  for (const char16_t u : units) {
    file[at++] = static_cast<std::uint8_t>(u & 0xFF);
    file[at++] = static_cast<std::uint8_t>(u >> 8);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 4;
  const int texts_per_file = argc > 2 ? std::atoi(argv[2]) : 2500;
  const std::uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
  std::uint64_t planted_total = 0, found_exact = 0, false_texts = 0, random_bytes = 0;
  std::uint64_t slots_checked = 0, refused = 0;
  std::uint64_t missed_by_language[4] = {};
  std::uint64_t planted_by_language[4] = {};
  for (int f = 0; f < files; ++f) {
    std::mt19937_64 random(0x5EED0000u + static_cast<unsigned>(f));
    std::vector<std::uint8_t> file(mib << 20);
    for (auto& b : file) b = static_cast<std::uint8_t>(random());
    // Planted at even offsets in equal stretches, one text each, so that they never meet.
    const std::uint64_t stretch =
        (file.size() / static_cast<std::uint64_t>(texts_per_file)) & ~1ull;
    std::vector<Planted> planted;
    std::vector<int> language_of;
    std::uint64_t planted_bytes = 0;
    for (int t = 0; t < texts_per_file; ++t) {
      const int language = static_cast<int>(random() % 4);
      const std::u16string text = make_text(random, kLanguages[language]);
      std::u16string tail;
      if (random() % 2 == 0) {
        tail.assign(1 + random() % 4, u'\0');  // terminator and zero padding
      } else {
        tail.assign(2 + random() % 6, u' ');  // space padding, then binary again
      }
      const std::uint64_t room = stretch - 2 * (text.size() + tail.size()) - 4;
      const std::uint64_t at =
          static_cast<std::uint64_t>(t) * stretch + 2 + ((random() % room) & ~1ull);
      put_units(file, at, text);
      put_units(file, at + 2 * text.size(), tail);
      planted.push_back({at, text, at + 2 * (text.size() + tail.size())});
      language_of.push_back(language);
      planted_bytes += 2 * (text.size() + tail.size());
    }
    const std::vector<sorvane::ScannedSlot> slots = sorvane::scan_slots(file);
    for (const sorvane::ScannedSlot& slot : slots) {
      ++slots_checked;
      if (!sorvane::check_slot_against_target(file, slot.offset, slot.slot_length)) ++refused;
    }
    // A planted text is found when a slot starts where it starts and holds exactly it.
    std::size_t next = 0;
    std::vector<bool> found(planted.size(), false);
    for (const sorvane::ScannedSlot& slot : slots) {
      while (next < planted.size() && planted[next].end <= slot.offset) ++next;
      const bool inside_planted =
          next < planted.size() && slot.offset + 2 * slot.slot_length > planted[next].offset;
      if (inside_planted && slot.offset == planted[next].offset &&
          slot.text == planted[next].text) {
        found[next] = true;
      } else if (!inside_planted) {
        ++false_texts;
      }
    }
    for (std::size_t i = 0; i < planted.size(); ++i) {
      ++planted_by_language[language_of[i]];
      if (found[i]) {
        ++found_exact;
      } else {
        ++missed_by_language[language_of[i]];
      }
    }
    planted_total += planted.size();
    random_bytes += file.size() - planted_bytes;
  }
  const double recall =
      100.0 * static_cast<double>(found_exact) / static_cast<double>(planted_total);
  const double per_mib =
      static_cast<double>(false_texts) / (static_cast<double>(random_bytes) / (1 << 20));
  std::printf("files: %d of %llu MiB; planted texts: %llu\n", files,
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(planted_total));
  std::printf("found with exact boundaries: %llu (recall %.3f %%)\n",
              static_cast<unsigned long long>(found_exact), recall);
  for (int l = 0; l < 4; ++l) {
    std::printf("  %s: %llu of %llu missed\n", kLanguages[l].name,
                static_cast<unsigned long long>(missed_by_language[l]),
                static_cast<unsigned long long>(planted_by_language[l]));
  }
  std::printf("false texts in %.1f MiB of random bytes: %llu (%.3f per MiB)\n",
              static_cast<double>(random_bytes) / (1 << 20),
              static_cast<unsigned long long>(false_texts), per_mib);
  std::printf("slots found, checked against their file: %llu, refused: %llu\n",
              static_cast<unsigned long long>(slots_checked),
              static_cast<unsigned long long>(refused));
  const bool met = recall >= 99.9 && per_mib <= 1.0 && refused == 0;
  std::printf("%s: recall >= 99.9 %%, <= 1 false text per MiB, no slot found refused\n",
              met ? "met" : "NOT met");
  return met ? 0 : 1;
}
