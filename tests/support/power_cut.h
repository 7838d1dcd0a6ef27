// Power cuts, simulated: the states a folder can be left in when the machine stops part-way
// through a run, built from the folder as it was before the run and the run's record of every
// call that changed a file or a name (the fault library's KIT_FAULT_RECORD, fault_inject.c).
//
// Usage (Linux; the record needs the fault library):
//   const power_cut::Snapshot before = power_cut::take(dir.path());
//   e2e::run(program, args, dir.path(), e2e::with_faults({{"KIT_FAULT_RECORD", log}}));
//   const power_cut::Record record = power_cut::Record::read(log, dir.path(), before);
//   // record.replay() is the folder as the run left it: a check that nothing was missed.
//   for (const power_cut::State& s : record.states(power_cut::Model::ext4, seed)) {
//     power_cut::write_tree(dir.path(), s.tree);  // then run the next program there
//   }
//
// What a disk keeps of a run cut at some moment depends on the file system. Three models, each a
// simplification that keeps what matters to a program that journals its changes:
//
//   ext4     ext4's default (data=ordered), simplified. Name operations (create, rename, unlink,
//            link, mkdir, rmdir) go to one journal in the order they were made, so what survives
//            of them is a prefix of them; an fsync or fdatasync of any file or folder commits that
//            journal, and so makes every earlier name operation last. A file's data (its writes,
//            cut into the 4 KiB blocks of the file they touch, and its size changes) lasts up to
//            its last fsync or fdatasync; any subset of its later blocks may have reached the disk,
//            each with the size it gives the file, and each holding the writes made to it up to
//            some point (the page cache writes a page whole, with every write made to it so far:
//            this holds in every model). Not modelled: the data ext4's journal commit
//            flushes for files whose blocks it allocates (leaving it out only adds states a real
//            ext4 with delayed allocation may also show), and the replace-by-rename heuristic
//            (auto_da_alloc), which a program must not count on.
//   posix    Strict POSIX: only what a flush made last is sure. A file's data by its own fsync or
//            fdatasync; a name operation only by an fsync of its folder (of both folders for a
//            rename between two). Any subset of the rest may have reached the disk, in any order,
//            and a write that grew a file may have left its new size without its bytes (zeros).
//   torn     As ext4, but a 4 KiB block written after its file's last flush may have reached the
//            disk in part: some of its 512-byte sectors new, the others old. Only the states that
//            hold at least one torn block are made for this model (the others are ext4's).
//   syncfs makes everything before it last, in every model. sync_file_range makes nothing last.
//
// Every subset is far too many, so the states are chosen, the same on every run for one seed: at
// every cut point (before the first recorded call, and after each one), what is sure at that
// point plus: none of the rest, all of it, each single pending change alone, all but each single
// one, and a few random subsets; for torn, each pending block torn alone under a few sector masks
// and a few random mixes. States that come out the same (the same names, folders and bytes) are
// made once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace power_cut {

namespace fs = std::filesystem;

enum class Model { ext4, posix, torn };
const char* name_of(Model model);

// A folder's contents: files by path relative to the folder (with '/'), and its subfolders.
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  bool operator==(const Tree&) const = default;
};

// A folder as it is now, with the inode number of each file (by path), to follow a record.
struct Snapshot {
  Tree tree;
  std::map<std::string, std::uint64_t> inodes;
};

Snapshot take(const fs::path& root);
// The contents of `root` now.
Tree read_tree(const fs::path& root);
// Makes `root` hold `tree`: what is not in it goes, and the files that stay are written over in
// place, keeping their inodes (a journal names its file by inode, and a power cut keeps them).
void write_tree(const fs::path& root, const Tree& tree);
// The names of the files of `a` and `b` that differ, or are in only one of them ("+ name" only
// in b, "- name" only in a), and of the folders in only one.
std::vector<std::string> differences(const Tree& a, const Tree& b);

// One state a power cut may leave.
struct State {
  std::size_t cut = 0;  // the number of recorded calls made before the cut
  std::string kept;     // which of the changes not yet sure at the cut it holds, in words
  Tree tree;
};

// A run's record, as changes to the files below one folder.
class Record {
 public:
  // Reads the record `log` (and `log`.bytes) of a run in `root`, whose contents before the run
  // were `before`. Calls outside `root` are left out. Throws std::runtime_error on a line it
  // cannot read or a change it cannot follow (so that no change is ever passed over).
  static Record read(const fs::path& log, const fs::path& root, const Snapshot& before);

  // The recorded calls below the root.
  std::size_t size() const { return calls_.size(); }
  // Call `i` in words ("write ui.bin 4104 B @4096").
  const std::string& call(std::size_t i) const { return calls_.at(i); }
  // The folder with every recorded change made: the folder as the run left it.
  Tree replay() const;
  // The distinct states a cut may leave under `model`, chosen as the header says.
  std::vector<State> states(Model model, std::uint64_t seed) const;

  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  // One change a recorded call made, as the models see it. A write is cut into the pieces of it
  // that fall in each 4 KiB block of its file, one effect each; a write that grew its file also
  // gives an `extend` (its new size, which strict POSIX may keep without the bytes).
  struct Effect {
    enum Kind {
      create,
      rename,
      unlink,
      link,
      mkdir,
      rmdir,
      write,
      truncate,
      extend,
      sync_file,
      sync_folder,
      sync_all
    };
    Kind kind = create;
    std::size_t call = 0;  // the index of the recorded call
    std::size_t file = kNoFile;
    std::string path;      // relative to the root; for rename and link, the old name
    std::string to;        // rename and link: the new name
    std::uint64_t at = 0;  // write: the position; truncate and extend: the size
    std::string bytes;     // write

    bool names() const { return kind <= rmdir; }
    bool data() const { return kind >= write && kind <= extend; }
    bool sync() const { return kind >= sync_file; }
  };

 private:
  struct Choice;
  Tree apply(std::size_t cut, const Choice& choice) const;
  std::string describe(const Choice& choice) const;

  Tree before_;
  std::size_t files_ = 0;  // file ids: those of `before_` and every file the run made
  std::vector<std::string> first_contents_;  // by file id
  std::map<std::string, std::size_t> first_names_;
  std::vector<std::string> calls_;
  std::vector<Effect> effects_;
};

}  // namespace power_cut
