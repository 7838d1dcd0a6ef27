// The PO reader and writer, and a project's strings as a PO file: what gettext's own tools
// (msgfmt, msgcat) and polib make of what is written, and what is read back of what they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "patchkit/project/po.h"
#include "patchkit/project/po_match.h"
#include "patchkit/project/project_strings.h"
#include "sorvane/text_encoding.h"
#include "support/files.h"

namespace patchkit::po {
// An entry in a failure message: as the writer writes it, with its line.
void PrintTo(const Entry& entry, std::ostream* out) {
  Catalog one;
  one.entries.push_back(entry);
  *out << "\n(line " << entry.line << ")\n" << write(one);
}
}  // namespace patchkit::po

namespace {

using patchkit::po::Catalog;
using patchkit::po::Entry;
namespace po = patchkit::po;
namespace fs = std::filesystem;

Catalog parsed(const std::string& text) {
  Catalog catalog;
  const auto problems = po::parse(text, catalog);
  EXPECT_EQ(problems, std::vector<po::Problem>{}) << text;
  return catalog;
}

// Runs a shell command; its exit status and standard output.
int shell(const std::string& command, std::string& out) {
  out.clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return ::pclose(pipe);
}

bool have(const std::string& command) {
  std::string out;
  return shell("command -v " + command + " >/dev/null 2>&1", out) == 0;
}

// A catalogue with what a translator's tools meet: quotes, backslashes, tabs, inner and final
// line feeds, a text long enough to be wrapped, letters beyond ASCII, a fuzzy entry with its
// previous source, and an obsolete one.
Catalog tricky_catalog() {
  Catalog c;
  c.header = patchkit::strings_header("data/ui.bin");
  c.entries.push_back(patchkit::slot_entry("data/ui.bin", 0x0, 8, "File"));
  c.entries.back().msgstr = "Datei";
  c.entries.push_back(patchkit::slot_entry("data/ui.bin", 0x10, 40, "Say \"hi\" \\ back\tnow"));
  c.entries.push_back(patchkit::slot_entry("data/ui.bin", 0x1A0, 0x20, "Line one\nLine two\n"));
  c.entries.back().msgstr = "Zeile eins\nZeile zwei\n";
  std::string long_text;
  for (int i = 0; i < 12; ++i) long_text += "Всё хорошо, word " + std::to_string(i) + " ";
  c.entries.push_back(patchkit::slot_entry("data/ui.bin", 0x400, 400, long_text));
  c.entries.back().msgstr = long_text + "übersetzt";
  Entry fuzzy = patchkit::slot_entry("data/ui.bin", 0x900, 12, "Load game");
  fuzzy.msgstr = "Spiel laden";
  fuzzy.set_flag("fuzzy", true);
  fuzzy.previous_msgid = "Load";
  c.entries.push_back(fuzzy);
  Entry gone = patchkit::slot_entry("data/ui.bin", 0xA00, 8, "Quit");
  gone.msgstr = "Ende";
  gone.obsolete = true;
  c.entries.push_back(gone);
  return c;
}

// Entries compared without the line they were read from.
std::vector<Entry> without_lines(std::vector<Entry> entries) {
  for (Entry& e : entries) e.line = 0;
  return entries;
}

TEST(Po, ReadsWhatGettextAndOtherToolsWrite) {
  struct Case {
    const char* name;
    std::string text;
    Entry expected;
  };
  Entry plain;
  plain.msgctxt = "0$8";
  plain.msgid = "File";
  plain.msgstr = "Datei";
  Entry escapes = plain;
  escapes.msgstr = "a\"b\\c\td\ne\r\a\b\f\v?'\x41\101";
  Entry wrapped = plain;
  wrapped.msgid = "File and more";
  wrapped.msgstr = "Datei und mehr";
  Entry commented = plain;
  commented.comments = {"translator", ""};
  commented.extracted = {"slot of 8 UTF-16 units"};
  commented.references = {"ui.bin:0"};
  commented.flags = {"fuzzy", "max-length:8"};
  commented.previous_msgctxt = "0$6";
  commented.previous_msgid = "Fil";
  Entry obsolete = plain;
  obsolete.obsolete = true;
  obsolete.previous_msgid = "Fi";
  const Case cases[] = {
      {"plain", "msgctxt \"0$8\"\nmsgid \"File\"\nmsgstr \"Datei\"\n", plain},
      {"CR LF, a byte order mark, no final line end",
       "\xEF\xBB\xBFmsgctxt \"0$8\"\r\nmsgid \"File\"\r\nmsgstr \"Datei\"", plain},
      {"escapes",
       "msgctxt \"0$8\"\nmsgid \"File\"\nmsgstr "
       "\"a\\\"b\\\\c\\td\\ne\\r\\a\\b\\f\\v\\?\\'\\x41\\101\"\n",
       escapes},
      {"strings continued over lines, blanks around",
       "  msgctxt \"0$\" \"8\"\nmsgid \"\"\n\"File \"\n  \"and more\"  \nmsgstr\t\"Datei \"\n\"und "
       "mehr\"\n",
       wrapped},
      {"comments, flags and the previous source",
       "# translator\n#\n#. slot of 8 UTF-16 units\n#: ui.bin:0\n#, fuzzy, max-length:8\n"
       "#| msgctxt \"0$6\"\n#| msgid \"Fil\"\nmsgctxt \"0$8\"\nmsgid \"File\"\nmsgstr \"Datei\"\n",
       commented},
      {"obsolete",
       "#~| msgid \"Fi\"\n#~ msgctxt \"0$8\"\n#~ msgid \"File\"\n#~ msgstr \"\"\n#~ \"Datei\"\n",
       obsolete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Catalog catalog = parsed(c.text);
    ASSERT_EQ(catalog.entries.size(), 1u);
    EXPECT_EQ(without_lines(catalog.entries), std::vector<Entry>{c.expected});
  }
}

TEST(Po, EntriesFollowEachOtherWithOrWithoutBlankLinesAndTheHeaderIsApart) {
  const Catalog catalog = parsed(
      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
      "msgctxt \"0$8\"\nmsgid \"A\"\nmsgstr \"a\"\n# next\nmsgctxt \"10$8\"\nmsgid \"B\"\nmsgstr "
      "\"\"\n"
      "msgctxt \"20$8\"\nmsgid \"C\"\nmsgstr \"c\"\n\n\n#~ msgid \"D\"\n#~ msgstr \"d\"\n");
  ASSERT_TRUE(catalog.header);
  EXPECT_EQ(po::header_field(*catalog.header, "Content-Type"), "text/plain; charset=UTF-8");
  ASSERT_EQ(catalog.entries.size(), 4u);
  EXPECT_EQ(catalog.entries[1].comments, std::vector<std::string>{"next"});
  EXPECT_EQ(catalog.entries[1].line, 8u);
  EXPECT_EQ(catalog.entries[2].msgid, "C");
  EXPECT_TRUE(catalog.entries[3].obsolete);
}

// A file read a piece at a time reads as the same file read whole, wherever the pieces end:
// inside a line, between CR and LF, inside the byte order mark, inside a UTF-8 character.
TEST(Po, ReadAPieceAtATimeAsWhole) {
  const std::string texts[] = {
      "\xEF\xBB\xBFmsgid \"\"\r\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\r\n\r\n"
      "#: ui.bin:0+8\r\nmsgctxt \"0$8\"\r\nmsgid \"Datei\"\r\nmsgstr \"\xC3\x84nd\"\r\n\r\n"
      "msgctxt \"10$8\"\nmsgid \"\"\n\"B\"\nmsgstr \"b\"",
      "msgid \"A\"\nmsgstr \"a\\q\"\n\nmsgid \"B\"\n",
      "\n\nmsgid \"A\"\nmsgstr \"a\"\n\n",
      "\xEF\xBB",
      "",
  };
  for (const std::string& text : texts) {
    Catalog whole;
    const auto whole_problems = po::parse(text, whole);
    for (const std::size_t piece : {1, 2, 3, 5, 64}) {
      SCOPED_TRACE(testing::Message() << text << " in pieces of " << piece);
      std::size_t at = 0;
      Catalog pieces;
      const auto problems = po::parse_pieces(
          [&] {
            const std::string_view next = std::string_view(text).substr(at, piece);
            at += next.size();
            return next;
          },
          pieces.header, [&](Entry&& e) { pieces.entries.push_back(std::move(e)); });
      EXPECT_EQ(problems, whole_problems);
      EXPECT_EQ(pieces.header, whole.header);
      EXPECT_EQ(pieces.entries, whole.entries);
    }
  }
}

TEST(Po, NamesTheLineOfEveryProblem) {
  struct Case {
    std::string text;
    po::Problem expected;
  };
  const Case cases[] = {
      {"msgid \"A\"\nmsgstr \"a\\q\"\n", {2, "unknown escape \\q"}},
      {"msgid \"A\"\nmsgstr \"a\n", {2, "the string has no closing quote"}},
      {"msgid \"A\" x\nmsgstr \"a\"\n", {1, "text after the closing quote"}},
      {"msgid \"A\"\n\nmsgid \"B\"\nmsgstr \"b\"\n", {1, "msgid without msgstr"}},
      {"msgstr \"a\"\n", {1, "msgstr without msgid"}},
      {"msgid \"A\"\nmsgstr \"a\"\nmsgtxt \"b\"\n", {3, "not a line of a PO file"}},
      {"\"a\"\nmsgid \"A\"\nmsgstr \"a\"\n", {1, "a string continues nothing"}},
      {"msgid \"A\"\nmsgstr[0] \"a\"\n", {1, "msgstr[N] without msgid_plural"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Catalog catalog;
    const auto problems = po::parse(c.text, catalog);
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.front(), c.expected);
  }
}

TEST(Po, WritesWhatItReads) {
  const Catalog catalog = tricky_catalog();
  const std::string text = po::write(catalog);
  const Catalog back = parsed(text);
  ASSERT_TRUE(back.header);
  EXPECT_EQ(back.header->msgstr, catalog.header->msgstr);
  EXPECT_EQ(without_lines(back.entries), catalog.entries);
  EXPECT_EQ(po::write(back), text);
  // A line feed inside a text starts a line of its own, as gettext writes it.
  EXPECT_NE(text.find("msgid \"\"\n\"Line one\\n\"\n\"Line two\\n\"\n"), std::string::npos) << text;
}

// What msgcat (wrapping long lines at its width, or sorting) and polib (wrapping at its own)
// write back from the file this writes is read as the same catalogue; msgfmt checks it.
TEST(Po, RoundTripsThroughGettextAndPolib) {
  if (!have("msgcat") || !have("msgfmt")) GTEST_SKIP() << "gettext's tools are not installed";
  e2e::ScratchDir dir;
  const Catalog catalog = tricky_catalog();
  const fs::path file = dir / "ui.po";
  e2e::write_file(file, po::write(catalog));
  std::string out;
  ASSERT_EQ(shell("msgfmt --check-format -o /dev/null '" + file.string() + "' 2>&1", out), 0)
      << out;
  ASSERT_EQ(shell("msgfmt --check -o /dev/null '" + file.string() + "' 2>&1", out), 0) << out;

  struct Tool {
    std::string command;  // writes the catalogue to standard output
    bool sorted;
    bool gettext;  // gettext's tools keep only the flags they know: max-length goes; polib
                   // keeps no comment or reference of an obsolete entry, only its flags
  };
  std::vector<Tool> tools = {
      {"msgcat '" + file.string() + "'", false, true},
      {"msgcat --width=30 '" + file.string() + "'", false, true},
      {"msgcat --no-wrap '" + file.string() + "'", false, true},
      {"msgcat --sort-output '" + file.string() + "'", true, true},
  };
  if (shell("/usr/bin/python3 -c 'import polib' 2>/dev/null", out) == 0) {
    tools.push_back({"/usr/bin/python3 -c 'import polib,sys; sys.stdout.write(str(polib.pofile(\"" +
                         file.string() + "\", wrapwidth=40)))'",
                     false, false});
  } else {
    ADD_FAILURE() << "python3-polib is not installed (tools/deps.sh installs it)";
  }
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.command);
    ASSERT_EQ(shell(tool.command, out), 0) << out;
    const Catalog back = parsed(out);
    ASSERT_TRUE(back.header);
    EXPECT_EQ(po::header_field(*back.header, "Content-Type"), "text/plain; charset=UTF-8");
    std::vector<Entry> expected = catalog.entries;
    for (Entry& e : expected) {
      if (tool.gettext) {
        std::erase_if(e.flags, [](const std::string& f) { return f.starts_with("max-length:"); });
      } else if (e.obsolete) {
        e.extracted.clear();
        e.references.clear();
      }
    }
    std::vector<Entry> got = without_lines(back.entries);
    if (tool.sorted) {
      const auto by_context = [](const Entry& a, const Entry& b) {
        return std::tie(a.obsolete, a.msgctxt, a.msgid) < std::tie(b.obsolete, b.msgctxt, b.msgid);
      };
      std::sort(expected.begin(), expected.end(), by_context);
      std::sort(got.begin(), got.end(), by_context);
    }
    EXPECT_EQ(got, expected);
  }
}

// A fresh catalogue (texts long enough to be wrapped, with the punctuation, quotes, escapes and
// letters a game's texts hold, printf directives) is what gettext itself would write: msgcat
// gives it back unchanged but for the max-length flags it drops, and msgfmt --check is quiet
// about it and its header.
TEST(Po, AFreshCatalogueIsWhatGettextWrites) {
  if (!have("msgcat") || !have("msgfmt")) GTEST_SKIP() << "gettext's tools are not installed";
  const std::u16string texts[] = {
      u"File",
      u"You have %d new messages in %s. Open the mailbox now, or keep them for later reading?",
      u"Level %1$s: %2$d%% done",
      u"100% done, 50% off",
      u"The well-known path through the Silent Forest leads north/east to the \"Old Tower\" "
      u"(see the map), or south: choose wisely… — the elder",
      u"Line one\\still one\nLine two, which is a little longer than the first line of this "
      u"text, and then some\n",
      u"Всё хорошо, друг мой! Дорога через лес ведёт к старой башне; иди осторожно и не "
      u"оглядывайся назад",
      u"averyveryverylongwordwithoutanyspacesthatgoesonandonandonpastthewidthofthepageitself",
      u"«Quote» and „Zitat“ and ¿Qué? and ¡Hola! and 30° and €10 and №5 and x+y=z and a|b, "
      u"again and again",
  };
  std::vector<sorvane::ScannedSlot> slots;
  std::uint64_t offset = 0;
  for (const std::u16string& text : texts) {
    slots.push_back({offset, static_cast<std::uint32_t>(text.size() + 4), text});
    offset += 2 * (text.size() + 8);
  }
  std::size_t beyond = 0;
  const std::string text = patchkit::slots_po(slots, "data/ui.bin", "de", beyond);
  e2e::ScratchDir dir;
  const fs::path file = dir / "ui.po";
  e2e::write_file(file, text);
  std::string out;
  EXPECT_EQ(shell("msgfmt --check -o /dev/null '" + file.string() + "' 2>&1", out), 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(shell("msgcat '" + file.string() + "'", out), 0) << out;
  // The file without its max-length flags.
  std::string expected;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at) + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    if (line.starts_with("#, max-length:")) continue;
    if (const std::size_t flag = line.find(", max-length:"); line.starts_with("#, ")) {
      line.erase(flag, line.size() - 1 - flag);
    }
    expected += line;
  }
  EXPECT_EQ(out, expected);
  EXPECT_NE(text.find("#, c-format, max-length:"), std::string::npos);
  EXPECT_NE(text.find("Plural-Forms: nplurals=2; plural=(n != 1);"), std::string::npos);
}

// polib, as a translator's script uses it, translates an entry and saves the file: apply reads
// the translation.
TEST(Po, ATranslationSavedByPolibIsWhatApplyWrites) {
  std::string out;
  if (shell("/usr/bin/python3 -c 'import polib' 2>/dev/null", out) != 0) {
    GTEST_SKIP() << "python3-polib is not installed";
  }
  e2e::ScratchDir dir;
  std::size_t beyond = 0;
  const fs::path file = dir / "ui.po";
  e2e::write_file(
      file, patchkit::slots_po({{0x0, 8, u"File"}, {0x10, 8, u"Edit"}}, "ui.bin", "", beyond));
  const std::string script =
      "import polib\n"
      "po = polib.pofile('" +
      file.string() +
      "')\n"
      "e = po.find('Edit', msgctxt='10$8')\n"
      "e.msgstr = 'Bearb. \"X\"'\n"
      "po.save()\n";
  e2e::write_file(dir / "edit.py", script);
  ASSERT_EQ(shell("/usr/bin/python3 '" + (dir / "edit.py").string() + "' 2>&1", out), 0) << out;
  const patchkit::PoStrings strings = patchkit::read_strings_po(e2e::read_file(file));
  ASSERT_TRUE(strings.problems.empty());
  ASSERT_EQ(strings.table.entries.size(), 1u);
  EXPECT_EQ(strings.table.entries[0].offset, 0x10u);
  EXPECT_EQ(strings.table.entries[0].slot_length, 8);
  EXPECT_EQ(strings.table.entries[0].text, "Bearb. \"X\"");
  EXPECT_EQ(strings.untranslated, 1u);
}

TEST(ProjectStrings, WritesOnlyTranslatedEntriesThatAreNotFuzzy) {
  const std::string text =
      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
      "msgctxt \"0$8\"\nmsgid \"File\"\nmsgstr \"Datei\"\n\n"               // written
      "msgctxt \"10$8\"\nmsgid \"Edit\"\nmsgstr \"\"\n\n"                   // untranslated
      "#, fuzzy\nmsgctxt \"20$8\"\nmsgid \"View\"\nmsgstr \"Ansicht\"\n\n"  // fuzzy
      "msgctxt \"30$8\"\nmsgid \"Day\"\nmsgid_plural \"Days\"\nmsgstr[0] \"Tag\"\n\n"  // plural
      "msgctxt \"Menu\"\nmsgid \"Menu\"\nmsgstr \"Menü\"\n\n"                          // no slot
      "msgctxt \"0$8\"\nmsgid \"File\"\nmsgstr \"Akte\"\n\n"                           // twice
      "msgctxt \"1a0$2000\"\nmsgid \"Long\"\nmsgstr \"Lang\"\n\n"                      // written
      "#~ msgctxt \"40$8\"\n#~ msgid \"Quit\"\n#~ msgstr \"Ende\"\n";                  // obsolete
  const patchkit::PoStrings strings = patchkit::read_strings_po(text);
  ASSERT_TRUE(strings.problems.empty());
  ASSERT_EQ(strings.table.entries.size(), 2u);
  EXPECT_EQ(strings.table.entries[0].text, "Datei");
  EXPECT_EQ(strings.table.entry_lines[0], 5u);
  EXPECT_EQ(strings.table.entries[1].offset, 0x1A0u);
  EXPECT_EQ(strings.table.entries[1].slot_length, 0x2000);
  EXPECT_EQ(strings.untranslated, 1u);
  EXPECT_EQ(strings.fuzzy, 1u);
  EXPECT_EQ(strings.obsolete, 1u);
  ASSERT_EQ(strings.refused.size(), 3u);
  EXPECT_NE(strings.refused[0].message.find("plural forms"), std::string::npos);
  EXPECT_NE(strings.refused[1].message.find("does not name a slot"), std::string::npos);
  EXPECT_NE(strings.refused[2].message.find("is the slot of line 5 already"), std::string::npos);

  // A slot named twice is refused wherever the two entries stand: in the order of the target,
  // out of it, the second time out of it, or spelt another way (a reference, leading zeros). The
  // same offset with another length is another slot.
  const std::string order =
      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
      "msgctxt \"40$8\"\nmsgid \"a\"\nmsgstr \"A\"\n\n"         // line 5
      "msgctxt \"10$8\"\nmsgid \"b\"\nmsgstr \"B\"\n\n"         // line 9, out of order
      "msgctxt \"20$8\"\nmsgid \"c\"\nmsgstr \"C\"\n\n"         // line 13, out of order
      "msgctxt \"10$8\"\nmsgid \"b\"\nmsgstr \"B2\"\n\n"        // twice, both out of order
      "#: ui.bin:40+8\nmsgid \"a\"\nmsgstr \"A2\"\n\n"          // twice, by its reference
      "msgctxt \"40$10\"\nmsgid \"d\"\nmsgstr \"D\"\n\n"        // another slot at 40
      "msgctxt \"0020$0008\"\nmsgid \"c\"\nmsgstr \"C2\"\n\n";  // twice, with zeros
  const patchkit::PoStrings twice = patchkit::read_strings_po(order);
  ASSERT_TRUE(twice.problems.empty());
  EXPECT_EQ(twice.table.entries.size(), 4u);
  ASSERT_EQ(twice.refused.size(), 3u);
  EXPECT_NE(twice.refused[0].message.find("the slot 10$8 is the slot of line 9 already"),
            std::string::npos);
  EXPECT_NE(twice.refused[1].message.find("the slot 40$8 is the slot of line 5 already"),
            std::string::npos);
  EXPECT_NE(twice.refused[2].message.find("the slot 20$8 is the slot of line 13 already"),
            std::string::npos);

  // A file in another character set is not read at all.
  const patchkit::PoStrings latin1 = patchkit::read_strings_po(
      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n");
  ASSERT_EQ(latin1.problems.size(), 1u);
  EXPECT_NE(latin1.problems[0].message.find("not UTF-8"), std::string::npos);
}

// The old catalogue moved to a next version with one edit of each kind: every new slot's entry
// as update writes it, and what becomes obsolete.
TEST(ProjectStrings, UpdateCarriesEachKindOfEdit) {
  struct Old {
    std::uint32_t offset;
    const char16_t* text;
    const char* translation;
  };
  const Old old_slots[] = {
      {0x000, u"Open the door", "Tür öffnen"},                        // removed
      {0x040, u"Load game", "Spiel laden"},                           // changed a little, in place
      {0x080, u"Silent Forest!", "Stiller Wald!"},                    // changed a lot
      {0x0C0, u"New Game", "Neues Spiel"},                            // unchanged, and copied
      {0x100, u"Options", "Optionen"},                                // moved
      {0x140, u"Save and quit to the menu", "Sichern und zum Menü"},  // changed a little, moved
      {0x180, u"Credits", "Mitwirkende"},
  };
  po::Catalog old;
  for (const Old& o : old_slots) {
    std::string utf8;
    ASSERT_TRUE(sorvane::encode_utf8(o.text, utf8));
    old.entries.push_back(patchkit::slot_entry("ui.bin", o.offset, 32, utf8));
    old.entries.back().msgstr = o.translation;
  }
  // The team's comment and flags go with the translation.
  old.entries[3].comments = {"the title screen's first button"};
  old.entries[3].flags.insert(old.entries[3].flags.begin(), "no-wrap");

  struct Expected {
    std::uint32_t offset;
    const char16_t* text;
    const char* msgstr;
    std::optional<std::string> previous;  // set: fuzzy, with this previous msgid
  };
  const Expected expected[] = {
      {0x000, u"Save and quit to the menu.", "Sichern und zum Menü", "Save and quit to the menu"},
      {0x040, u"Load a game", "Spiel laden", "Load game"},
      {0x080, u"Your journey ends here", "", std::nullopt},  // too little in common: new
      {0x0C0, u"New Game", "Neues Spiel", std::nullopt},
      {0x100, u"The dark tower", "", std::nullopt},  // inserted
      {0x140, u"New Game", "Neues Spiel", std::nullopt},
      {0x180, u"Credits", "Mitwirkende", std::nullopt},
      {0x1C0, u"Options", "Optionen", std::nullopt},
  };
  std::vector<sorvane::ScannedSlot> slots;
  for (const Expected& e : expected) slots.push_back({e.offset, 32, e.text});
  patchkit::UpdateCounts counts;
  std::string text;
  ASSERT_FALSE(patchkit::update_catalog(old, slots, "ui.bin", counts, [&](std::string_view piece) {
    text += piece;
    return std::error_code();
  }));
  const Catalog updated = parsed(text);
  std::vector<Entry> live, obsolete;
  for (const Entry& e : updated.entries) (e.obsolete ? obsolete : live).push_back(e);
  ASSERT_EQ(live.size(), std::size(expected)) << text;
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(live[i].msgid);
    EXPECT_EQ(live[i].msgctxt, patchkit::slot_context(expected[i].offset, 32));
    EXPECT_EQ(live[i].msgstr, expected[i].msgstr);
    EXPECT_EQ(live[i].fuzzy(), expected[i].previous.has_value());
    EXPECT_EQ(live[i].previous_msgid, expected[i].previous);
  }
  EXPECT_EQ(live[3].comments, std::vector<std::string>{"the title screen's first button"});
  EXPECT_TRUE(live[3].has_flag("no-wrap"));
  EXPECT_TRUE(live[5].has_flag("no-wrap"));
  std::vector<std::string> gone;
  for (const Entry& e : obsolete) gone.push_back(e.msgid + " = " + e.msgstr);
  EXPECT_EQ(gone, (std::vector<std::string>{"Open the door = Tür öffnen",
                                            "Silent Forest! = Stiller Wald!"}));
  EXPECT_EQ(counts.carried, 4u);
  EXPECT_EQ(counts.fuzzy, 2u);
  EXPECT_EQ(counts.fresh, 2u);
  EXPECT_EQ(counts.gone, 2u);

  // The measure itself, at the examples its header gives.
  EXPECT_DOUBLE_EQ(patchkit::text_similarity("Load game", "Load a game"), 0.9);
  EXPECT_NEAR(patchkit::text_similarity("El ti", "El ti dri"), 10.0 / 14, 1e-9);
  EXPECT_LT(patchkit::text_similarity("New Game", "Silent Forest!"), 0.6);
  EXPECT_DOUBLE_EQ(patchkit::text_similarity("ÜBER", "über"), 0.5);
}

TEST(ProjectStrings, SlotContexts) {
  EXPECT_EQ(patchkit::slot_context(0x1A0, 0x20), "1A0$20");
  std::uint32_t offset = 0;
  std::int16_t length = 0;
  EXPECT_TRUE(patchkit::read_slot_context("FFFFFFFF$2000", offset, length));
  EXPECT_EQ(offset, 0xFFFFFFFFu);
  EXPECT_EQ(length, 0x2000);
  for (const char* bad : {"", "1A0", "$20", "1A0$", "1A0$2001", "100000000$2", "1A0$20 ", "x$2"}) {
    EXPECT_FALSE(patchkit::read_slot_context(bad, offset, length)) << bad;
  }
}

}  // namespace
