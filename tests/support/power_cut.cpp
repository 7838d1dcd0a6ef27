/*
 * Models what a folder may hold after a power cut during a run. take snapshots the folder's files,
 * folders and inodes before the run. Record::read turns the log of file calls and its companion
 * bytes file into calls and smaller effects (a name change, a size, one block's bytes, a flush),
 * tying each to a file id by inode. Record::apply replays the effects of the calls before a cut
 * from that snapshot, leaving out a chosen set, and Record::states picks the cuts and choices a
 * Model allows and drops duplicate trees. write_tree lays a state into a real folder so a program
 * can run on it, and differences compares two trees.
 */
#include "support/power_cut.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "support/files.h"

namespace power_cut {

namespace {

// Writes are split at these 4 KiB boundaries, the unit that reaches the disk whole or torn; a
// block has eight 512-byte sectors, so a mask of its new sectors fits in eight bits and 0xFF means
// every one.
constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kSector = 512;
// The file id of effects on a folder or on the whole file system rather than on one file.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// fallocate's FALLOC_FL_KEEP_SIZE: space only, the file's size and bytes stay.
constexpr int kKeepSize = 1;

// Every field between tabs, empty ones kept: "a\t\tb" gives a, an empty field and b, and a line
// without a tab gives one field, so each kind below checks the count it needs.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// The whole text must be the number: stoull stops at the first character it cannot read, so "12x"
// leaves used at 2 and is refused; an empty or too large number throws inside and is refused the
// same way, with the line named.
std::uint64_t number(const std::string& text, const std::string& line) {
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("power_cut: cannot read the number '" + text + "' of: " + line);
}

// The folder that holds `path` ("" for the root).
std::string parent_of(const std::string& path) {
  // "a/b/c" gives "a/b" and "c" gives "", for paths relative to the root with '/' separators.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A small generator whose sequence is the same with every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Each call moves the state by a fixed odd step and mixes it, so the numbers depend only on the
  // seed and a failing state can be produced again from it.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // below(0) gives 0 rather than dividing by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool coin() { return (next() & 1) != 0; }

 private:
  std::uint64_t state_;
};

}  // namespace

// A value outside the three models falls through the switch to "?".
const char* name_of(Model model) {
  switch (model) {
    case Model::ext4:
      return "ext4";
    case Model::posix:
      return "posix";
    case Model::torn:
      return "torn";
  }
  return "?";
}

// A link or anything but a file or folder throws, since neither a replay nor write_tree could
// reproduce it; the link test comes first because is_directory and is_regular_file follow links.
// Inodes come from lstat so that Record::read can match two names of one file.
Snapshot take(const fs::path& root) {
  Snapshot snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (entry.is_symlink())
      throw std::runtime_error("power_cut: a link in the folder: " + relative);
    if (entry.is_directory()) {
      snapshot.tree.folders.insert(relative);
    } else if (entry.is_regular_file()) {
      snapshot.tree.files[relative] = e2e::read_file(entry.path());
      struct stat st;
      if (::lstat(entry.path().c_str(), &st) != 0) {
        throw std::runtime_error("power_cut: cannot examine " + entry.path().string());
      }
      snapshot.inodes[relative] = static_cast<std::uint64_t>(st.st_ino);
    } else {
      throw std::runtime_error("power_cut: not a file or folder: " + relative);
    }
  }
  return snapshot;
}

Tree read_tree(const fs::path& root) {
  return take(root).tree;
}

void write_tree(const fs::path& root, const Tree& tree) {
  // What is there and not in the tree goes; the deepest first, so a folder goes after its files.
  std::vector<fs::path> present;
  for (const auto& entry : fs::recursive_directory_iterator(root)) present.push_back(entry.path());
  std::sort(present.rbegin(), present.rend());
  for (const fs::path& path : present) {
    const std::string relative = fs::relative(path, root).generic_string();
    // symlink_status does not follow a link, so a link is judged against the folders; remove_all
    // on a path already removed with its folder does nothing.
    const bool file = fs::is_regular_file(fs::symlink_status(path));
    if (file ? !tree.files.contains(relative) : !tree.folders.contains(relative)) {
      fs::remove_all(path);
    }
  }
  // A set sorts every folder after the folder that holds it.
  for (const std::string& folder : tree.folders) fs::create_directories(root / folder);
  // A file that stays is written over in place: it keeps its inode, as a file does through a
  // power cut, and a journal names the file it belongs to by its inode.
  for (const auto& [path, bytes] : tree.files) {
    // Only a missing file or one with other bytes is written, so files already right are left
    // untouched.
    if (!fs::exists(root / path) || e2e::read_file(root / path) != bytes) {
      e2e::write_file(root / path, bytes);
    }
  }
}

// Lists "- name" for what only a holds, "+ name" for what only b holds and the bare name for a
// file whose bytes differ; files come before folders, each group in name order, folders ending in
// '/'. Empty when both trees are the same.
std::vector<std::string> differences(const Tree& a, const Tree& b) {
  std::vector<std::string> names;
  for (const auto& [path, bytes] : a.files) {
    if (!b.files.contains(path)) {
      names.push_back("- " + path);
    } else if (b.files.at(path) != bytes) {
      names.push_back(path);
    }
  }
  for (const auto& [path, bytes] : b.files) {
    if (!a.files.contains(path)) names.push_back("+ " + path);
  }
  for (const std::string& folder : a.folders) {
    if (!b.folders.contains(folder)) names.push_back("- " + folder + "/");
  }
  for (const std::string& folder : b.folders) {
    if (!a.folders.contains(folder)) names.push_back("+ " + folder + "/");
  }
  return names;
}

// Which pending effects a state leaves out, and which kept writes are torn (a mask of the
// 512-byte sectors of their 4 KiB block that hold the new bytes).
struct Record::Choice {
  Model model = Model::ext4;
  // The number of calls that ran before the power cut; only effects of earlier calls can be
  // applied.
  std::size_t cut = 0;
  // Indices into effects_ of the changes not sure at the cut, in order; kept is the part of them
  // that reaches the disk, the rest are lost.
  std::vector<std::size_t> pending;
  std::set<std::size_t> kept;
  std::set<std::size_t> dropped;  // left out whatever is kept: a size that goes with its block
  // Effect index to the sector mask put_bytes is given for that write; a write not listed gets all
  // its new bytes.
  std::map<std::size_t, unsigned> torn;
};

namespace {

Record::Effect make(Record::Effect::Kind kind, std::size_t call, std::size_t file, std::string path,
                    std::string to = {}, std::uint64_t at = 0, std::string bytes = {}) {
  Record::Effect e;
  e.kind = kind;
  e.call = call;
  e.file = file;
  e.path = std::move(path);
  e.to = std::move(to);
  e.at = at;
  e.bytes = std::move(bytes);
  return e;
}

}  // namespace

// Follows the log line by line, giving each file an id by inode so that a name, a rename and a
// write reach the same contents. Each line that concerns the root becomes one call, with its text
// for descriptions and the effects it made, all carrying that call's index; lines about paths
// outside the root add no call.
Record Record::read(const fs::path& log, const fs::path& root, const Snapshot& before) {
  Record record;
  record.before_ = before.tree;
  // The root in the form the log's absolute paths are compared with, links and dots resolved.
  const std::string base = fs::weakly_canonical(root).string();
  // The path below the root of an absolute path, or nothing when it lies outside.
  const auto below = [&](std::string path) -> std::optional<std::string> {
    const std::string deleted = " (deleted)";
    // Stripping the suffix lets a file already unlinked still map to its path below the root.
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const std::string normal = fs::path(path).lexically_normal().generic_string();
    // The root itself gives an empty path, which a flush of the root folder uses; the '/' check
    // keeps a sibling such as the root's name plus "x" outside.
    if (normal == base || normal == base + "/") return std::string();
    if (normal.size() > base.size() && normal.compare(0, base.size(), base) == 0 &&
        normal[base.size()] == '/') {
      return normal.substr(base.size() + 1);
    }
    return std::nullopt;
  };

  // The files before the run, one id per inode.
  std::map<std::uint64_t, std::size_t> live;
  // The size of each file id as the log goes on, so that a write past it is recorded as growing
  // the file.
  std::vector<std::uint64_t> sizes;
  for (const auto& [path, bytes] : before.tree.files) {
    // Names that share an inode share one id, with the bytes of the first of them in name order.
    const std::uint64_t inode = before.inodes.at(path);
    if (!live.contains(inode)) {
      live[inode] = record.files_++;
      record.first_contents_.push_back(bytes);
      sizes.push_back(bytes.size());
    }
    record.first_names_[path] = live.at(inode);
  }
  const auto new_file = [&](std::uint64_t inode) {
    live[inode] = record.files_++;
    record.first_contents_.emplace_back();
    sizes.push_back(0);
    return live.at(inode);
  };

  // The written bytes sit in a second file beside the log; a write line gives where its bytes
  // start there.
  std::ifstream bytes_in(log.string() + ".bytes", std::ios::binary);
  const std::string all_bytes((std::istreambuf_iterator<char>(bytes_in)),
                              std::istreambuf_iterator<char>());
  for (const std::string& line : e2e::read_lines(log)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = split_tabs(line);
    const std::string& kind = f[0];
    const auto fields = [&](std::size_t n) {
      if (f.size() != n) throw std::runtime_error("power_cut: a line not understood: " + line);
    };
    // The id of the file with the inode of field 1, which must be known.
    const auto file_of = [&]() {
      const std::uint64_t inode = number(f[1], line);
      if (!live.contains(inode)) {
        throw std::runtime_error("power_cut: a change to a file the record cannot follow: " + line);
      }
      return live.at(inode);
    };
    const std::size_t call = record.calls_.size();
    std::vector<Effect> made;
    std::string words;
    if (kind == "create" || kind == "unnamed") {
      // Fields: kind, inode, path. An unnamed file gets an id but no create effect, so it has
      // bytes and no name until a link or rename names it; a file made outside the root stops
      // being followed under that inode.
      fields(3);
      const auto path = below(f[2]);
      if (!path) {
        live.erase(number(f[1], line));
        continue;
      }
      const std::size_t file = new_file(number(f[1], line));
      if (kind == "create") made.push_back(make(Effect::create, call, file, *path));
      words = kind + " " + *path;
    } else if (kind == "write") {
      fields(6);
      const auto path = below(f[5]);
      if (!path) continue;
      const std::size_t file = file_of();
      // Fields: inode, offset, count, offset into the bytes file, path.
      const std::uint64_t at = number(f[2], line), count = number(f[3], line);
      const std::uint64_t from = number(f[4], line);
      if (from + count > all_bytes.size()) {
        throw std::runtime_error("power_cut: the bytes of a write are missing: " + line);
      }
      // The size grows before the bytes, as its own effect, so a model can keep or lose it apart
      // from the blocks.
      if (at + count > sizes[file]) {
        made.push_back(make(Effect::extend, call, file, *path, {}, at + count));
        sizes[file] = at + count;
      }
      // One effect per 4 KiB block: at 4000 with 200 bytes gives 96 bytes at 4000 and 104 at 4096,
      // so each block can be kept, lost or torn on its own.
      for (std::uint64_t piece = at; piece < at + count;) {
        const std::uint64_t end = std::min(at + count, (piece / kBlock + 1) * kBlock);
        made.push_back(make(Effect::write, call, file, *path, {}, piece,
                            all_bytes.substr(from + (piece - at), end - piece)));
        piece = end;
      }
      words = "write " + *path + " " + f[3] + " B @" + f[2];
    } else if (kind == "truncate") {
      fields(4);
      const auto path = below(f[3]);
      if (!path) continue;
      const std::size_t file = file_of();
      // Fields: inode, size, path; the tracked size follows the truncation so a later write past
      // it extends again.
      sizes[file] = number(f[2], line);
      made.push_back(make(Effect::truncate, call, file, *path, {}, sizes[file]));
      words = "truncate " + *path + " to " + f[2];
    } else if (kind == "fallocate") {
      fields(6);
      const auto path = below(f[5]);
      if (!path) continue;
      const std::size_t file = file_of();
      const std::uint64_t mode = number(f[2], line);
      // Fields: inode, mode, offset, length, path; the end is offset plus length.
      const std::uint64_t end = number(f[3], line) + number(f[4], line);
      if (mode != 0 && mode != kKeepSize) {
        throw std::runtime_error("power_cut: a fallocate mode not modelled: " + line);
      }
      // Reserved space holds zeros; only a size that grows shows.
      if (mode == 0 && end > sizes[file]) {
        made.push_back(make(Effect::extend, call, file, *path, {}, end));
        sizes[file] = end;
      }
      words = "fallocate " + *path + (mode == kKeepSize ? " (keeping its size)" : "");
    } else if (kind == "fsync" || kind == "fdatasync") {
      fields(3);
      const auto path = below(f[2]);
      if (!path) continue;
      // fdatasync is modelled as fsync: both make a sync of the file.
      made.push_back(make(Effect::sync_file, call, file_of(), *path));
      words = kind + " " + *path;
    } else if (kind == "fsync-folder") {
      fields(2);
      const auto path = below(f[1]);
      if (!path) continue;
      made.push_back(make(Effect::sync_folder, call, kNone, *path));
      words = "fsync folder " + (path->empty() ? std::string(".") : *path);
    } else if (kind == "syncfs") {
      fields(2);
      // The second field is counted but not read.
      made.push_back(make(Effect::sync_all, call, kNone, ""));
      words = "syncfs";
    } else if (kind == "sync_file_range") {
      fields(5);
      const auto path = below(f[4]);
      if (!path) continue;
      // Recorded as a call with no effect, so a cut can fall after it but it makes nothing sure.
      words = "sync_file_range " + *path + " (makes nothing last)";
    } else if (kind == "rename" || kind == "link") {
      fields(4);
      // Fields: inode, from, to. A rename out of the root becomes an unlink, and a file coming in
      // from outside throws, as the record has no bytes for it.
      const auto from = below(f[2]), to = below(f[3]);
      if (!from && !to) continue;
      if (!to && kind == "rename") {
        made.push_back(make(Effect::unlink, call, file_of(), *from));
        words = "rename " + *from + " out of the folder";
      } else if (!from) {
        throw std::runtime_error("power_cut: a file brought in from outside: " + line);
      } else {
        made.push_back(
            make(kind == "rename" ? Effect::rename : Effect::link, call, file_of(), *from, *to));
        words = kind + " " + *from + " -> " + *to;
      }
    } else if (kind == "unlink") {
      fields(3);
      const auto path = below(f[2]);
      if (!path) continue;
      made.push_back(make(Effect::unlink, call, file_of(), *path));
      words = "unlink " + *path;
    } else if (kind == "mkdir" || kind == "rmdir") {
      fields(2);
      const auto path = below(f[1]);
      if (!path) continue;
      made.push_back(make(kind == "mkdir" ? Effect::mkdir : Effect::rmdir, call, kNone, *path));
      words = kind + " " + *path;
    } else {
      throw std::runtime_error("power_cut: a call not modelled: " + line);
    }
    // Only lines that reach here make a call; its effects keep the order they were made in.
    record.calls_.push_back(words);
    for (Effect& e : made) record.effects_.push_back(std::move(e));
  }
  return record;
}

namespace {

// What a state's folder holds while it is built: names to file ids, folders, and every file's
// bytes (a file without a name keeps its bytes: a later link or rename may name it).
struct Building {
  std::map<std::string, std::size_t> names;
  std::set<std::string> folders;
  std::vector<std::string> contents;
};

// Writes the bytes at `at`, but only in the 512-byte sectors whose bit is set in `sectors`,
// counted within the 4 KiB block; the file grows to the end of the write either way, and sectors
// left out keep their old bytes or the zeros of the growth. At 1000 with 100 bytes and mask 0b010,
// sector 1 gets the 24 new bytes up to 1024, and bytes 1024 to 1099 in sector 2 stay old.
void put_bytes(std::string& file, std::uint64_t at, const std::string& bytes, unsigned sectors) {
  const std::uint64_t end = at + bytes.size();
  if (file.size() < end) file.resize(end, '\0');
  for (std::uint64_t i = 0; i < bytes.size();) {
    const std::uint64_t position = at + i;
    const std::uint64_t sector_end = std::min(end, (position / kSector + 1) * kSector);
    const unsigned sector = static_cast<unsigned>((position % kBlock) / kSector);
    if ((sectors >> sector) & 1u) {
      file.replace(position, sector_end - position, bytes, i, sector_end - position);
    }
    i += sector_end - position;
  }
}

// Whether two effects are writes to one 4 KiB block of one file.
bool same_block(const Record::Effect& a, const Record::Effect& b) {
  // Compares the block of each write's start; read splits writes at block boundaries, so that is
  // the whole write's block.
  return a.kind == Record::Effect::write && b.kind == Record::Effect::write && a.file == b.file &&
         a.at / kBlock == b.at / kBlock;
}

}  // namespace

// Builds the state from the folder before the run, then applies in order every effect of a call
// before `cut` that is not left out. left_out is the pending effects not kept, less the earlier
// pending writes to a kept write's block, plus those always dropped; the cut argument, not
// choice.cut, bounds the calls.
Tree Record::apply(std::size_t cut, const Choice& choice) const {
  Building b;
  b.names = first_names_;
  b.folders = before_.folders;
  b.contents = first_contents_;
  b.contents.resize(files_);
  std::set<std::size_t> left_out(choice.pending.begin(), choice.pending.end());
  for (std::size_t k : choice.kept) {
    left_out.erase(k);
    // A page reaches the disk whole, with every write made to it so far: a block kept from a
    // write holds the earlier writes to it too (sector by sector, when it tears).
    for (std::size_t j : choice.pending) {
      if (j < k && same_block(effects_[j], effects_[k])) left_out.erase(j);
    }
  }
  left_out.insert(choice.dropped.begin(), choice.dropped.end());
  for (std::size_t i = 0; i < effects_.size() && effects_[i].call < cut; ++i) {
    if (left_out.contains(i)) continue;
    const Effect& e = effects_[i];
    switch (e.kind) {
      case Effect::create:
        b.names[e.path] = e.file;
        break;
      case Effect::rename:
        // The old name is removed only while it still names this file, so a rename never takes
        // away a name another file now holds.
        if (b.names.contains(e.path) && b.names.at(e.path) == e.file) b.names.erase(e.path);
        b.names[e.to] = e.file;
        break;
      case Effect::link:
        b.names[e.to] = e.file;
        break;
      case Effect::unlink:
        if (b.names.contains(e.path) && b.names.at(e.path) == e.file) b.names.erase(e.path);
        break;
      case Effect::mkdir:
        b.folders.insert(e.path);
        break;
      case Effect::rmdir:
        b.folders.erase(e.path);
        break;
      case Effect::write: {
        const auto torn = choice.torn.find(i);
        put_bytes(b.contents[e.file], e.at, e.bytes,
                  torn == choice.torn.end() ? 0xFFu : torn->second);
        break;
      }
      case Effect::truncate:
        b.contents[e.file].resize(e.at, '\0');
        break;
      case Effect::extend:
        // extend only grows: a file already longer, from a kept write or its earlier bytes, keeps
        // its size.
        if (b.contents[e.file].size() < e.at) b.contents[e.file].resize(e.at, '\0');
        break;
      case Effect::sync_file:
      case Effect::sync_folder:
      case Effect::sync_all:
        break;
    }
  }
  Tree tree;
  tree.folders = b.folders;
  // A name in a folder that did not reach the disk cannot be reached either.
  for (const auto& [path, file] : b.names) {
    const std::string folder = parent_of(path);
    // Only the immediate folder is checked.
    if (folder.empty() || b.folders.contains(folder)) tree.files[path] = b.contents[file];
  }
  return tree;
}

// With an empty choice nothing is pending, so every effect of every call is applied: the folder as
// the run left it.
Tree Record::replay() const {
  return apply(calls_.size(), Choice{});
}

// Says which cut a state comes from and which pending changes it kept and lost, each by its call
// number counted from 1, a write with the start of its block (a write at 5000 gives block@4096), a
// grown size as size and a torn write with its new sectors.
std::string Record::describe(const Choice& c) const {
  std::ostringstream text;
  text << "cut after " << c.cut << " of " << calls_.size() << " calls";
  if (c.cut > 0) text << " (last: " << calls_[c.cut - 1] << ")";
  text << "; " << c.pending.size() << " changes not yet sure";
  if (c.pending.empty()) return text.str();
  const auto name = [&](std::size_t i) {
    const Effect& e = effects_[i];
    std::string words = "#" + std::to_string(e.call + 1);
    if (e.kind == Effect::write) words += " block@" + std::to_string(e.at / kBlock * kBlock);
    if (e.kind == Effect::extend) words += " size";
    const auto torn = c.torn.find(i);
    if (torn != c.torn.end()) {
      words += " torn, new sectors:";
      for (unsigned s = 0; s < kBlock / kSector; ++s) {
        if ((torn->second >> s) & 1u) words += " " + std::to_string(s);
      }
    }
    return words;
  };
  if (c.kept.empty()) {
    text << ", none kept";
  } else if (c.kept.size() == c.pending.size() && c.torn.empty()) {
    text << ", all kept";
  } else {
    text << ", kept:";
    for (std::size_t i : c.kept) text << " " << name(i) << ";";
    text << " lost:";
    for (std::size_t i : c.pending) {
      if (!c.kept.contains(i)) text << " " << name(i) << ";";
    }
  }
  return text.str();
}

// For each cut from none to every call, finds the changes not yet sure and builds states from the
// choices of which survive that the model allows. A tree already produced, at any cut, is not
// added again, so its first description stays; each cut's generator is seeded from seed, cut and
// model, so the same arguments give the same states.
std::vector<State> Record::states(Model model, std::uint64_t seed) const {
  std::vector<State> states;
  std::unordered_set<std::size_t> seen;
  const std::hash<std::string> hash;
  const auto add = [&](const Choice& c) {
    Tree tree = apply(c.cut, c);
    std::string key;
    for (const auto& [path, bytes] : tree.files) {
      key += path + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
    }
    for (const std::string& folder : tree.folders) key += folder + '/';
    // Only the hash of the key is kept; the sizes in the key mark where one file's bytes end and
    // the next name begins.
    if (!seen.insert(hash(key)).second) return;
    states.push_back({c.cut, describe(c), std::move(tree)});
  };

  for (std::size_t cut = 0; cut <= calls_.size(); ++cut) {
    Random random(seed ^ (cut * 0x100000001B3ull) ^ (static_cast<std::uint64_t>(model) << 56));
    // What is sure at the cut: a change followed, before the cut, by a flush that covers it.
    const auto sure = [&](std::size_t i) {
      const Effect& e = effects_[i];
      for (std::size_t j = i + 1; j < effects_.size() && effects_[j].call < cut; ++j) {
        const Effect& s = effects_[j];
        // A flush made by the same call as the change does not count.
        if (!s.sync() || s.call == e.call) continue;
        if (s.kind == Effect::sync_all) return true;
        // Data changes (as Effect::data says) last only by a sync of their own file or of
        // everything.
        if (e.data()) {
          if (s.kind == Effect::sync_file && s.file == e.file) return true;
        } else if (model == Model::posix) {
          // A name lasts by a flush of its folder (of both, for a rename between two).
          if (s.kind != Effect::sync_folder) continue;
          if (s.path == parent_of(e.path) &&
              (e.to.empty() || parent_of(e.to) == parent_of(e.path))) {
            return true;
          }
        } else {
          return true;  // the journal's commit carries every earlier name operation
        }
      }
      return false;
    };
    Choice base;
    base.model = model;
    base.cut = cut;
    std::vector<std::size_t> names, data;
    for (std::size_t i = 0; i < effects_.size() && effects_[i].call < cut; ++i) {
      const Effect& e = effects_[i];
      // Flushes and changes already sure are never pending, so they are applied in every state of
      // this cut.
      if (e.sync() || sure(i)) continue;
      // Under ext4 a grown size goes with the block that grew it.
      if (e.kind == Effect::extend && model != Model::posix) {
        // Never applied on its own: a kept write grows the file itself in put_bytes.
        base.dropped.insert(i);
        continue;
      }
      base.pending.push_back(i);
      (e.names() ? names : data).push_back(i);
    }
    // ext4 keeps a prefix of the names and any subset of the data.
    const auto ordered = [&](std::size_t prefix, const std::vector<std::size_t>& kept_data) {
      Choice c = base;
      // Names are kept as a prefix in the order they were made.
      c.kept.insert(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(prefix));
      c.kept.insert(kept_data.begin(), kept_data.end());
      return c;
    };
    // All but `one`: a block that lost a write lost the later ones to it as well.
    const auto without = [&](std::vector<std::size_t> all, std::size_t one) {
      // Earlier writes to that block stay, since a block that reaches the disk holds them.
      std::erase_if(all, [&](std::size_t i) {
        return i == one || (i > one && same_block(effects_[i], effects_[one]));
      });
      return all;
    };
    // The states ext4 allows are allowed by strict POSIX too.
    if (model != Model::torn) {
      // Each count of names kept with no data or all data, then each data change alone or left
      // out, with no names or all of them.
      for (std::size_t prefix = 0; prefix <= names.size(); ++prefix) {
        add(ordered(prefix, {}));
        add(ordered(prefix, data));
      }
      for (std::size_t d : data) {
        for (const std::size_t prefix : {std::size_t{0}, names.size()}) {
          add(ordered(prefix, {d}));
          add(ordered(prefix, without(data, d)));
        }
      }
    }
    if (model == Model::ext4) {
      // Four random mixes: a random prefix of names and a coin for each data change.
      for (int r = 0; r < 4; ++r) {
        std::vector<std::size_t> some;
        for (std::size_t d : data) {
          if (random.coin()) some.push_back(d);
        }
        add(ordered(random.below(names.size() + 1), some));
      }
    } else if (model == Model::posix) {
      const auto subset = [&](const std::vector<std::size_t>& kept) {
        Choice c = base;
        c.kept.insert(kept.begin(), kept.end());
        return c;
      };
      // Strict POSIX keeps no order among names and data: each pending change alone, all but it,
      // then six random subsets.
      for (std::size_t u : base.pending) {
        add(subset({u}));
        add(subset(without(base.pending, u)));
      }
      for (int r = 0; r < 6; ++r) {
        std::vector<std::size_t> some;
        for (std::size_t u : base.pending) {
          if (random.coin()) some.push_back(u);
        }
        add(subset(some));
      }
    } else {
      // The sectors of its block a pending write covers, as a mask; it can tear across two.
      const auto covered = [&](std::size_t i) {
        // At 1000 with 100 bytes, p goes 1000 then 1024 and stops at 1536, giving sectors 1 and 2,
        // mask 0b110.
        const Effect& e = effects_[i];
        unsigned mask = 0;
        for (std::uint64_t p = e.at; p < e.at + e.bytes.size(); p = (p / kSector + 1) * kSector) {
          mask |= 1u << ((p % kBlock) / kSector);
        }
        return mask;
      };
      std::vector<std::size_t> tearable;
      for (std::size_t d : data) {
        // A write within one sector cannot tear, so only writes covering two or more sectors are
        // torn.
        if (effects_[d].kind == Effect::write && std::popcount(covered(d)) >= 2) {
          tearable.push_back(d);
        }
      }
      // Masks over the covered sectors: the first half new, the second half, every other one,
      // and a random one that is neither all nor none.
      const auto masks = [&](unsigned cover) {
        std::vector<unsigned> bits;
        for (unsigned s = 0; s < 8; ++s) {
          if ((cover >> s) & 1u) bits.push_back(s);
        }
        // With sectors 1, 2 and 3 covered, first is 0b0010, the second half 0b1100 and alternate
        // 0b1010.
        unsigned first = 0, alternate = 0;
        for (std::size_t k = 0; k < bits.size(); ++k) {
          if (k < bits.size() / 2) first |= 1u << bits[k];
          if (k % 2 == 0) alternate |= 1u << bits[k];
        }
        unsigned any = 0;
        // Repeats until the mask is partial, which ends because cover has at least two bits.
        do {
          any = static_cast<unsigned>(random.next()) & cover;
        } while (any == 0 || any == cover);
        return std::vector<unsigned>{first, cover & ~first, alternate, any};
      };
      for (std::size_t t : tearable) {
        for (const unsigned mask : masks(covered(t))) {
          // Each mask is tried with all names and just the torn write, and with all names and all
          // data.
          Choice alone = ordered(names.size(), {t});
          alone.torn[t] = mask;
          add(alone);
          Choice rest = ordered(names.size(), data);
          rest.torn[t] = mask;
          add(rest);
        }
      }
      // Three random mixes, each with one tearable write forced in and torn, other kept tearable
      // writes torn on a coin, each tear with a random partial mask.
      for (int r = 0; r < 3 && !tearable.empty(); ++r) {
        std::vector<std::size_t> some;
        for (std::size_t d : data) {
          if (random.coin()) some.push_back(d);
        }
        const std::size_t forced = tearable[random.below(tearable.size())];
        if (std::find(some.begin(), some.end(), forced) == some.end()) some.push_back(forced);
        Choice c = ordered(random.below(names.size() + 1), some);
        for (std::size_t t : tearable) {
          if (c.kept.contains(t) && (t == forced || random.coin())) {
            const std::vector<unsigned> m = masks(covered(t));
            c.torn[t] = m.back();
          }
        }
        add(c);
      }
    }
  }
  return states;
}

}  // namespace power_cut
