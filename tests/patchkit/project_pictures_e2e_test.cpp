// The pictures of a translation project, run as processes on a copy of the sample's level.bin:
// project init writes a PNG picture beside every DDS file, project apply takes the one of the two
// a translator changed, refuses a texture whose two files both changed, and passes over the
// others without reading them; project update carries an edited picture to where its texture
// moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/sha256.h"
#include "support/e2e.h"
#include "texinsert/picture.h"
#include "texinsert/png_files.h"

namespace {

using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::write_file;
namespace fs = std::filesystem;

const fs::path kSample = KIT_SAMPLE_DIR;
// The sample's two textures, 16 x 16 each, their pixel data at 0x400 and 0x800.
constexpr unsigned kSide = 16;
constexpr std::size_t kPixelBytes = 256;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The picture in `png` with a block of its pixels inverted: an edit DXT3 keeps.
std::string edited_png(const std::string& png) {
  texinsert::PngHeader header;
  std::string why;
  std::vector<std::uint8_t> rgba = texinsert::read_png(
      {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}, kSide, kSide, header, why);
  EXPECT_FALSE(rgba.empty()) << why;
  for (unsigned y = 0; y < 8; ++y) {
    for (unsigned x = 0; x < 8; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        std::uint8_t& v = rgba[(std::size_t{y} * kSide + x) * 4 + c];
        v = static_cast<std::uint8_t>(255 - v);
      }
    }
  }
  const std::vector<std::uint8_t> out = texinsert::encode_png(rgba.data(), kSide, kSide);
  return {out.begin(), out.end()};
}

// The picture in `png` saved as an editor saves a flattened one: 8-bit RGB, no alpha channel.
// Its pixels read back as `opaque`, the same colours with every alpha 255.
std::string without_alpha(const std::string& png, std::string& opaque) {
  texinsert::PngHeader header;
  std::string why;
  const std::vector<std::uint8_t> rgba = texinsert::read_png(
      {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}, kSide, kSide, header, why);
  EXPECT_FALSE(rgba.empty()) << why;
  std::vector<std::uint32_t> samples;
  std::vector<std::uint8_t> solid = rgba;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    samples.insert(samples.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    solid[i + 3] = 255;
  }
  const std::vector<std::uint8_t> made = texinsert::encode_png(solid.data(), kSide, kSide);
  opaque.assign(made.begin(), made.end());
  namespace png = texinsert_test::png;
  const png::Bytes file = png::png_file(
      {kSide, kSide, 8, 2, 0}, png::zlib_of(png::image_data(samples, kSide, kSide, 3, 8, false)));
  return {file.begin(), file.end()};
}

// What `patchkit insert textures` makes of `data_file` with `png` as the picture of the texture
// whose data is at `offset` (named as its 8 hex digits): the bytes a project apply must match.
std::string inserted_by_insert_textures(const std::string& data_file, const std::string& offset,
                                        const std::string& png) {
  ScratchDir dir;
  write_file(dir / "level.bin", data_file);
  fs::create_directories(dir / "level/DXT3");
  write_file(dir / ("level/DXT3/" + offset + ".png"), png);
  const auto r = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return read_file(dir / "level.bin");
}

// app/level.bin, the sample's with pixels in its first texture, and a project for it made by
// project init in proj/.
class ProjectPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app");
    // The sample's two textures hold zeros: the first is given pixels of its own.
    original_ = read_file(kSample / "level.bin");
    original_.replace(0x400, kPixelBytes, e2e::pattern_bytes(kPixelBytes, 3));
    write_file(dir_ / "app/level.bin", original_);
    const auto made =
        run("patchkit", {"project", "init", "proj", "app", "--textures", "level.bin"}, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    ASSERT_TRUE(has(made.out, "level.bin: 1 file, 2 textures extracted")) << made.out;
  }
  fs::path proj(const std::string& name) const { return dir_ / "proj" / name; }
  std::string level(const std::string& app = "app") const {
    return read_file(dir_ / app / "level.bin");
  }
  e2e::RunResult apply() { return run("patchkit", {"project", "apply"}, dir_ / "proj"); }

  ScratchDir dir_;
  std::string original_;
};

TEST_F(ProjectPictures, InitWritesEveryPictureAsExtractTexturesDoes) {
  ScratchDir extracted;
  write_file(extracted / "level.bin", original_);
  ASSERT_EQ(
      run("patchkit", {"extract", "textures", "--png", "level.bin"}, extracted.path()).exit_code,
      0);
  for (const char* name : {"00000400.dds", "00000400.png", "00000800.dds", "00000800.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(proj(std::string("level/DXT3/") + name)),
              read_file(extracted / "level/DXT3" / name));
  }
  // The files as written are recorded, one line each as sha256sum writes them.
  const std::string sums = read_file(proj(".patchkit/textures.sha256"));
  EXPECT_TRUE(has(sums, "  level/DXT3/00000400.png\n")) << sums;
  EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 4) << sums;
}

// The first texture's two files as the translator leaves them; the second is never touched.
// What apply takes for the first: nothing (its original bytes), the DDS file's pixels, or the
// picture encoded as insert textures encodes it. Check names what apply refuses or warns of, in
// the same words; a texture applied again is counted as in place, not inserted.
TEST_F(ProjectPictures, ApplyTakesTheFileTheTranslatorChanged) {
  const std::string dds_path = "level/DXT3/00000400.dds";
  const std::string png_path = "level/DXT3/00000400.png";
  const std::string dds = read_file(proj(dds_path));
  const std::string png = read_file(proj(png_path));
  std::string edited_dds = dds;
  for (std::size_t i = 128; i < 128 + 32; ++i) edited_dds[i] = static_cast<char>(~edited_dds[i]);
  const std::string picture = edited_png(png);
  const std::string from_png = inserted_by_insert_textures(original_, "00000400", picture);
  ASSERT_TRUE(from_png != original_);
  const std::string from_dds = original_.substr(0, 0x400) + edited_dds.substr(128, kPixelBytes) +
                               original_.substr(0x400 + kPixelBytes);
  const std::string corrupt = "\x89PNG\r\n\x1a\n not a picture";
  const std::string none = "(removed)";
  const std::vector<std::uint8_t> wide_rgba(std::size_t{17} * kSide * 4, 0x80);
  const std::vector<std::uint8_t> wide_made = texinsert::encode_png(wide_rgba.data(), 17, kSide);
  const std::string wide(wide_made.begin(), wide_made.end());
  std::string opaque;
  const std::string flattened = without_alpha(picture, opaque);
  const std::string from_flattened = inserted_by_insert_textures(original_, "00000400", opaque);
  const std::string both =
      dds_path + " and " + png_path + " both changed since the project wrote them";
  const std::string lost_alpha =
      "warning: " + png_path + " has no alpha channel, but the texture has transparent pixels";

  struct Case {
    const char* what;
    std::string dds;  // none: removed
    std::string png;
    std::string expected;
    std::string report;
    bool refused = false;
    bool corrupt_recorded = false;  // the picture recorded as written, though it cannot be read
    std::string named = {};         // what check and apply both say of the texture
    bool warned = false;            // applied, with a warning
  };
  const std::vector<Case> cases = {
      {"untouched", dds, png, original_, "0 textures inserted, 0 refused, 2 passed over"},
      {"picture edited", dds, picture, from_png, "1 textures inserted, 0 refused, 1 passed over"},
      {"DDS file edited", edited_dds, png, from_dds,
       "1 textures inserted, 0 refused, 1 passed over"},
      {"both edited", edited_dds, picture, original_,
       "0 textures inserted, 1 refused, 1 passed over", true, false, both},
      {"a picture of 17x16", dds, wide, original_, "0 textures inserted, 1 refused, 1 passed over",
       true, false, png_path + " holds a picture of 17x16; the record wants 16x16"},
      {"a picture saved without alpha", dds, flattened, from_flattened,
       "1 textures inserted, 0 refused, 1 passed over", false, false, lost_alpha, true},
      {"DDS file removed", none, png, original_, "0 textures inserted, 0 refused, 2 passed over"},
      {"picture removed", dds, none, original_, "0 textures inserted, 0 refused, 2 passed over"},
      {"both removed", none, none, original_, "0 textures inserted, 0 refused, 2 passed over"},
      {"DDS file removed, picture edited", none, picture, from_png,
       "1 textures inserted, 0 refused, 1 passed over"},
      {"a damaged picture as recorded", dds, corrupt, original_,
       "0 textures inserted, 0 refused, 2 passed over", false, true},
      {"every edit undone", dds, png, original_, "0 textures inserted, 0 refused, 2 passed over"},
  };
  const std::string sums = read_file(proj(".patchkit/textures.sha256"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case from what the last one left in the target: apply starts from the original.
    write_file(proj(".patchkit/textures.sha256"), sums);
    for (const auto& [path, content] : {std::pair{dds_path, c.dds}, std::pair{png_path, c.png}}) {
      fs::remove(proj(path));
      if (content != none) write_file(proj(path), content);
    }
    if (c.corrupt_recorded) {
      // The list says the picture is as written: it is not read, so never found damaged.
      kit::Sha256 hash;
      hash.update({reinterpret_cast<const std::uint8_t*>(corrupt.data()), corrupt.size()});
      std::string text = sums;
      const std::size_t line = text.find("  " + png_path);
      text.replace(line - 64, 64, kit::to_hex(hash.finish()));
      write_file(proj(".patchkit/textures.sha256"), text);
    }
    const auto checked = run("patchkit", {"project", "check"}, dir_ / "proj");
    const auto applied = apply();
    EXPECT_EQ(applied.exit_code, c.refused || c.warned ? 1 : 0) << applied.out << applied.err;
    EXPECT_TRUE(has(applied.out, "level.bin: " + c.report)) << applied.out;
    EXPECT_TRUE(level() == c.expected);
    // The texture's lines stand under the data file's name (check also says whether the file is
    // translated already, which every case but the first finds).
    EXPECT_EQ(has(checked.out, "level.bin:" + e2e::nl()), !c.named.empty()) << checked.out;
    if (!c.named.empty()) {
      EXPECT_TRUE(has(applied.out, "  " + c.named)) << applied.out;
      EXPECT_TRUE(has(checked.out, "  " + c.named)) << checked.out;
    }
    EXPECT_EQ(has(checked.out, ": apply refuses the texture"), c.refused) << checked.out;
    // Applied again, the same bytes, and nothing to write: what is in place is not inserted.
    const auto again = apply();
    EXPECT_EQ(again.exit_code, applied.exit_code) << again.out;
    EXPECT_TRUE(has(again.out, "nothing to change")) << again.out;
    if (c.report.starts_with("1 textures inserted")) {
      EXPECT_TRUE(has(again.out, "level.bin: 0 textures inserted, 1 already in place"))
          << again.out;
    }
    EXPECT_TRUE(level() == c.expected);
  }
}

// A data file larger than what a pass lets go of at once, its textures at the start and the walk
// far past them by the end: apply keeps the new pixels it planned there, and on the next run the
// original pixels it put back, with which a re-saved picture is found to be no edit.
TEST_F(ProjectPictures, AFileLargerThanThePagesLetGoKeepsWhatTheRunWrote) {
  const std::string big = original_ + std::string(std::size_t{24} << 20, '\0');
  fs::create_directories(dir_ / "big");
  write_file(dir_ / "big/level.bin", big);
  const auto made =
      run("patchkit", {"project", "init", "proj2", "big", "--textures", "level.bin"}, dir_.path());
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const fs::path png_path = dir_ / "proj2/level/DXT3/00000400.png";
  const std::string png = read_file(png_path);
  const std::string picture = edited_png(png);
  write_file(png_path, picture);
  const auto first = run("patchkit", {"project", "apply"}, dir_ / "proj2");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(has(first.out, "level.bin: 1 textures inserted, 0 refused, 1 passed over"))
      << first.out;
  EXPECT_TRUE(level("big") == inserted_by_insert_textures(big, "00000400", picture));

  // The original picture saved again at another deflate level: other bytes, the same pixels.
  texinsert::PngHeader header;
  std::string why;
  const std::vector<std::uint8_t> rgba = texinsert::read_png(
      {reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}, kSide, kSide, header, why);
  ASSERT_FALSE(rgba.empty()) << why;
  const std::vector<std::uint8_t> saved = texinsert::encode_png(rgba.data(), kSide, kSide, 9);
  const std::string resaved(saved.begin(), saved.end());
  ASSERT_NE(resaved, png);
  write_file(png_path, resaved);
  const auto second = run("patchkit", {"project", "apply"}, dir_ / "proj2");
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(has(second.out, "level.bin: 0 textures inserted, 0 refused, 2 passed over"))
      << second.out;
  EXPECT_TRUE(level("big") == big);
}

// The next version has the two textures' pixels swapped: the edited picture of the one at 0x400
// goes with its pixels to 0x800, and is applied there.
TEST_F(ProjectPictures, UpdateCarriesAnEditedPictureToWhereItsTextureMoved) {
  const std::string original_png = read_file(proj("level/DXT3/00000400.png"));
  const std::string picture = edited_png(original_png);
  write_file(proj("level/DXT3/00000400.png"), picture);
  ASSERT_EQ(apply().exit_code, 0);

  std::string next = original_;
  next.replace(0x400, kPixelBytes, original_.substr(0x800, kPixelBytes));
  next.replace(0x800, kPixelBytes, original_.substr(0x400, kPixelBytes));
  ASSERT_TRUE(next != original_);
  fs::create_directories(dir_ / "app2");
  write_file(dir_ / "app2/level.bin", next);
  const auto updated = run("patchkit", {"project", "update", "../app2"}, dir_ / "proj");
  EXPECT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_TRUE(has(updated.out, "level.bin: 2 of 2 textures carried by their pixels"))
      << updated.out;
  EXPECT_EQ(read_file(proj("level/DXT3/00000800.png")), picture);

  const auto applied = apply();
  EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  EXPECT_TRUE(has(applied.out, "level.bin: 1 textures inserted, 0 refused, 1 passed over"))
      << applied.out;
  EXPECT_TRUE(level("app2") == inserted_by_insert_textures(next, "00000800", picture));
  EXPECT_TRUE(level() == inserted_by_insert_textures(original_, "00000400", picture));

  // The picture as init wrote it again: the texture goes back to its original bytes.
  write_file(proj("level/DXT3/00000800.png"), original_png);
  const auto reverted = apply();
  EXPECT_TRUE(has(reverted.out, "level.bin: 0 textures inserted, 0 refused, 2 passed over"))
      << reverted.out;
  EXPECT_TRUE(level("app2") == next);
}

// The next version has the first texture redrawn: the edit of its picture is no texture's now.
// Update lists it and keeps it, under another name where the new texture's picture takes its
// name; the second texture's files, untouched, are carried.
TEST_F(ProjectPictures, UpdateKeepsAndNamesAnEditNoTextureTakes) {
  const std::string picture = edited_png(read_file(proj("level/DXT3/00000400.png")));
  write_file(proj("level/DXT3/00000400.png"), picture);
  std::string next = original_;
  next.replace(0x400, kPixelBytes, e2e::pattern_bytes(kPixelBytes, 11));
  fs::create_directories(dir_ / "app2");
  write_file(dir_ / "app2/level.bin", next);
  const auto updated = run("patchkit", {"project", "update", "../app2"}, dir_ / "proj");
  EXPECT_EQ(updated.exit_code, 1) << updated.out << updated.err;
  EXPECT_TRUE(
      has(updated.out, "  level/DXT3/00000400.png: an edit no texture of the new version takes"))
      << updated.out;
  EXPECT_TRUE(has(updated.out, "kept as level/DXT3/00000400.uncarried.png")) << updated.out;
  EXPECT_TRUE(has(updated.out,
                  "level.bin: 1 of 2 textures carried by their pixels; 1 edited file not carried"))
      << updated.out;
  EXPECT_EQ(read_file(proj("level/DXT3/00000400.uncarried.png")), picture);
  EXPECT_NE(read_file(proj("level/DXT3/00000400.png")), picture);
  // The new texture keeps its own pixels until the edit is redone on it.
  const auto applied = apply();
  EXPECT_TRUE(has(applied.out, "level.bin: 0 textures inserted, 0 refused, 2 passed over"))
      << applied.out;
  EXPECT_TRUE(level("app2") == next);
}

// A disk that fills up while init writes the pictures: nothing of the project is left (no file,
// no temporary file), or the whole project is written.
TEST(ProjectPicturesInit, AFullDiskLeavesNoFileOrTheWholeProject) {
  ScratchDir dir;
  const fs::path folder = dir / "disk";
  e2e::SmallDisk disk(folder, 1024 * 1024);
  if (!disk.available()) GTEST_SKIP() << disk.why_unavailable();
  fs::create_directories(disk / "app");
  write_file(disk / "app/level.bin", read_file(kSample / "level.bin"));
  bool refused = false, written = false;
  for (std::uint64_t left = 0; left <= 32 * 1024 && !written; left += 4096) {
    SCOPED_TRACE(left);
    fs::remove_all(disk / "proj");
    disk.fill(left);
    const auto r =
        run("patchkit", {"project", "init", "proj", "app", "--textures", "level.bin"}, disk.path());
    std::vector<std::string> files;
    if (fs::exists(disk / "proj")) {
      for (const auto& entry : fs::recursive_directory_iterator(disk / "proj")) {
        if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
      }
    }
    if (r.exit_code == 2) {
      refused = true;
      EXPECT_TRUE(has(r.out, "; nothing written")) << r.out;
      EXPECT_EQ(files, std::vector<std::string>{});
    } else {
      written = true;
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(files.size(), 7u);  // 4 texture files, the sums, the originals, patchkit.toml
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(written);
}

}  // namespace
