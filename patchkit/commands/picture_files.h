// The pictures a person edits in place of texture records' pixel data: a PNG picture beside (or
// instead of) a record's DDS file, found whatever the case of its name, read, checked and encoded
// to DXT3. `insert textures` reads them through PictureFiles; a translation project reads a
// picture its translator changed through png_pixels.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "patchkit/commands/data_files.h"
#include "patchkit/project/project_pictures.h"
#include "texinsert/insertion_plan.h"
#include "texinsert/texture_record.h"

namespace patchkit {

// The picture's path beside a DDS file: "BASE/DXT3/00000400.dds" gives "BASE/DXT3/00000400.png".
std::string with_png_extension(const std::string& dds_path);

// Paths found as Windows finds them, without regard to case: each component that is not there
// as written is looked for in its folder's listing (read once per folder).
class CaseBlindPaths {
 public:
  // The path of an existing file `path` names without regard to case; empty when none. Where
  // several names match a component (a "DXT3" folder made beside "dxt3"), the one written as
  // asked is tried first, then the others in byte order.
  std::string resolve(const std::string& path);

 private:
  std::string resolve_from(const std::string& resolved, const std::vector<std::string>& parts,
                           std::size_t index);
  const std::vector<kit::FoundFile>& listing(const std::string& folder);
  std::map<std::string, std::vector<kit::FoundFile>> listings_;
};

// What the PNG picture of a record gives.
enum class PngPixels {
  refused,    // it cannot be the record's picture: the reason is given
  unchanged,  // its pixels are the record's (or differ by less than DXT3 keeps)
  changed,    // the record's new bytes are given
};

// Reads the PNG file at `png` as the picture of `record`, whose pixel bytes are now `current`,
// and encodes it to DXT3 where its pixels differ (the blocks whose pixels did not change keep
// their bytes). A file larger than such a picture can be is not read. A picture saved without
// an alpha channel over a texture with transparency is taken, and `warning` says so: its
// transparent pixels become opaque.
PngPixels png_pixels(const texinsert::TextureRecord& record, const std::string& png,
                     std::span<const std::uint8_t> current, std::vector<std::uint8_t>& bytes,
                     std::string& refusal, std::string* warning = nullptr);

// What became of one record that had a file, beside the planner's own account.
struct Found {
  std::string used;                   // the file whose bytes the record takes (when inserted)
  std::vector<std::string> warnings;  // noted, not refused
};

// The pixel source of `insert textures`: the record's PNG where it differs from the record,
// otherwise its DDS file where that differs from the record; a file whose pixels are the
// record's is passed over, so an untouched round trip changes no byte and counts no insertion.
class PictureFiles : public texinsert::PixelSource {
 public:
  PictureFiles(const kit::File& data_file, const std::uint8_t* image, std::uint64_t size)
      : data_file_(data_file), image_(image), size_(size) {}

  bool find(const texinsert::TextureRecord& record, const std::string& dds_path) override;
  std::string refusal(const texinsert::TextureRecord&) override { return refusal_; }
  std::string read(const texinsert::TextureRecord&, std::span<std::uint8_t> into) override;

  // One for every record the planner took up, in its order.
  const std::vector<Found>& found() const { return found_; }
  std::uint64_t unchanged() const { return unchanged_; }

 private:
  bool keep(Found found, bool result) {
    found_.push_back(std::move(found));
    return result;
  }
  bool png_bytes(const texinsert::TextureRecord& record, const std::string& png,
                 std::span<const std::uint8_t> current, std::vector<std::uint8_t>& bytes);
  std::string dds_bytes(const texinsert::TextureRecord& record, const std::string& dds,
                        std::span<const std::uint8_t> current, std::vector<std::uint8_t>& bytes,
                        bool& linked);

  const kit::File& data_file_;
  // Files as extraction wrote them are no edits: passed over without being read or decoded.
  ExtractedLists extracted_;
  const std::uint8_t* image_;
  std::uint64_t size_;
  CaseBlindPaths paths_;
  std::vector<Found> found_;
  std::vector<std::uint8_t> bytes_;
  std::string refusal_;
  std::string warning_;  // of the PNG just read
  std::string failure_;
  std::uint64_t unchanged_ = 0;
};

// The pixel source of a project's textures, for apply and check alike (so that check refuses
// what apply would): per texture, the one of its two files the translator changed since the
// project wrote them. An untouched or removed file is no edit: a texture with no edit is passed
// over without its files being read beyond their digests, and keeps its original bytes; a DDS
// file changed is taken as texinsert takes it, a picture changed is encoded as `insert textures`
// encodes it; both changed refuses the texture. A texture whose files the project did not record
// (a project made before it wrote pictures) takes its DDS file.
class ProjectPictures : public texinsert::PixelSource {
 public:
  ProjectPictures(const kit::File& data_file, const std::string& folder, const TextureEdits& edits,
                  const std::uint8_t* image, std::uint64_t size)
      : dds_files_(data_file, folder), folder_(folder), edits_(edits), image_(image), size_(size) {}

  bool find(const texinsert::TextureRecord& record, const std::string& dds_path) override;
  std::string refusal(const texinsert::TextureRecord& record) override {
    return from_dds_ ? dds_files_.refusal(record) : refusal_;
  }
  std::string read(const texinsert::TextureRecord& record, std::span<std::uint8_t> into) override;

  // What was taken but is worth a word (a picture that lost its alpha), in the walk's order.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The record found last takes its DDS file's bytes (as texinsert takes them).
  bool from_dds() const { return from_dds_; }

 private:
  bool take_dds(const texinsert::TextureRecord& record, const std::string& dds_path) {
    from_dds_ = true;
    return dds_files_.find(record, dds_path);
  }

  texinsert::DdsFiles dds_files_;
  const std::string& folder_;
  const TextureEdits& edits_;
  const std::uint8_t* image_;
  std::uint64_t size_;
  bool from_dds_ = false;
  std::vector<std::uint8_t> bytes_;
  std::string refusal_;
  std::vector<std::string> warnings_;
};

// Another pixel source whose reads into the private image `image` are recorded as writes of
// `pages`: the pages a walk leaves are let go but for those with new pixels.
class WritesKept : public texinsert::PixelSource {
 public:
  WritesKept(texinsert::PixelSource& source, kit::PassedPages& pages, const std::uint8_t* image)
      : source_(source), pages_(pages), image_(image) {}
  bool find(const texinsert::TextureRecord& record, const std::string& dds_path) override {
    return source_.find(record, dds_path);
  }
  std::string refusal(const texinsert::TextureRecord& record) override {
    return source_.refusal(record);
  }
  std::string read(const texinsert::TextureRecord& record, std::span<std::uint8_t> into) override {
    pages_.wrote(static_cast<std::uint64_t>(into.data() - image_), into.size());
    return source_.read(record, into);
  }

 private:
  texinsert::PixelSource& source_;
  kit::PassedPages& pages_;
  const std::uint8_t* image_;
};

}  // namespace patchkit
