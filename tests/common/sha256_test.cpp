// SHA-256 from the system's hashing service, against published vectors and sha256sum's digest.
#include "common/platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/util/file_sum.h"
#include "support/files.h"

namespace {

using kit::Sha256;
using kit::Sha256Digest;

std::string hex_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  Sha256Digest digest = hash.finish();
  EXPECT_FALSE(hash.failed());
  return kit::to_hex(digest);
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex_of(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesOfAnySizeGiveOneDigestAndFinishStartsOver) {
  const std::string million(1000000, 'a');
  Sha256 hash;
  std::size_t at = 0;
  for (std::size_t piece = 0; at < million.size(); piece = piece * 3 + 1) {
    const std::size_t n = std::min(piece, million.size() - at);
    hash.update(std::string_view(million).substr(at, n));  // empty pieces included
    at += n;
  }
  EXPECT_EQ(kit::to_hex(hash.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  hash.update("abc");
  EXPECT_EQ(kit::to_hex(hash.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(kit::to_hex(hash.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Sha256 moved = std::move(hash);
  moved.update("abc");
  EXPECT_FALSE(moved.failed());
  EXPECT_EQ(kit::to_hex(moved.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Both ways of summing a whole file: reading and summing in turn, and reading a piece ahead on a
// thread of its own.
struct FileSum {
  const char* name;
  std::error_code (*sum)(const kit::File&, Sha256Digest&);
};
const FileSum kFileSums[] = {{"sha256_file", kit::sha256_file},
                             {"sha256_file_ahead", kit::sha256_file_ahead}};

TEST(Sha256File, MatchesSha256sumOnAFileOfSeveralPiecesPlusOneByte) {
  e2e::ScratchDir dir;
  const auto path = dir / "data.bin";
  e2e::write_file(path, e2e::pattern_bytes((std::size_t{3} << 20) + 1, 7));
  // Pieces of both: past a read of each, and ending a byte into one.
  const auto large = dir / "large.bin";
  e2e::write_file(large, e2e::pattern_bytes((std::size_t{9} << 20) + 1, 7));
  for (const FileSum& f : kFileSums) {
    SCOPED_TRACE(f.name);
    kit::File file = kit::File::open(path.string(), kit::FileAccess::read);
    ASSERT_TRUE(file);
    Sha256Digest digest{};
    EXPECT_FALSE(f.sum(file, digest));
    // What sha256sum says of these bytes.
    EXPECT_EQ(kit::to_hex(digest),
              "b0aff61625cd501d9845512dbfd01b747af6baf517724cf48ee0c72d949bd7d8");
    kit::File large_file = kit::File::open(large.string(), kit::FileAccess::read);
    Sha256 whole;
    whole.update(e2e::pattern_bytes((std::size_t{9} << 20) + 1, 7));
    EXPECT_FALSE(f.sum(large_file, digest));
    EXPECT_EQ(digest, whole.finish());
  }
}

TEST(Sha256File, EmptyFileAndFileNotOpen) {
  e2e::ScratchDir dir;
  e2e::write_file(dir / "empty", "");
  for (const FileSum& f : kFileSums) {
    SCOPED_TRACE(f.name);
    kit::File file = kit::File::open((dir / "empty").string(), kit::FileAccess::read);
    ASSERT_TRUE(file);
    Sha256Digest digest{};
    EXPECT_FALSE(f.sum(file, digest));
    EXPECT_EQ(kit::to_hex(digest),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // No digest for a file that is not there: never the empty file's digest.
    Sha256Digest untouched{};
    untouched[0] = 0x5A;
    Sha256Digest before = untouched;
    EXPECT_EQ(f.sum(kit::File{}, untouched), std::errc::bad_file_descriptor);
    EXPECT_EQ(untouched, before);
  }
}

// The digest of a file as a change would leave it, made in the reading of its own digest: a
// change anywhere (at the start, across a piece's end, at the end, stretches side by side, a
// byte long, a byte apart) gives the digest of the changed bytes; a failing change is returned.
TEST(Sha256File, DigestWithAChangeIsThatOfTheChangedBytes) {
  e2e::ScratchDir dir;
  const auto path = dir / "data.bin";
  const std::size_t size = (std::size_t{9} << 20) + 5;
  const std::string bytes = e2e::pattern_bytes(size, 3);
  e2e::write_file(path, bytes);
  kit::File file = kit::File::open(path.string(), kit::FileAccess::read);
  ASSERT_TRUE(file);
  const std::uint64_t piece = std::uint64_t{4} << 20;  // a piece of the reading
  using Where = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const struct {
    const char* name;
    Where where;
  } cases[] = {
      {"none", {}},
      {"the first byte", {{0, 1}}},
      {"across a piece's end", {{piece - 100, piece + 100}}},
      {"side by side and spread",
       {{10, 20}, {20, 4000}, {piece * 2 - 1, piece * 2}, {size - 7, size}}},
      {"a byte apart", {{5, 6}, {7, 9}}},
      {"the whole file", {{0, size}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change puts each byte's position (low byte, plus one) where it may change bytes.
    const kit::ChangeOfBytes change = [&c](std::uint64_t position, std::span<std::uint8_t> into) {
      for (std::size_t i = 0; i < into.size(); ++i) {
        const std::uint64_t p = position + i;
        for (const auto& [from, to] : c.where) {
          if (p >= from && p < to) into[i] = static_cast<std::uint8_t>(p + 1);
        }
      }
      return std::error_code{};
    };
    std::string changed_bytes = bytes;
    for (const auto& [from, to] : c.where) {
      for (std::uint64_t p = from; p < to; ++p) changed_bytes[p] = static_cast<char>(p + 1);
    }
    Sha256Digest now{}, changed{};
    ASSERT_FALSE(kit::sha256_file_and_change_ahead(file, change, now, changed));
    Sha256 plain, with_change;
    plain.update(bytes);
    with_change.update(changed_bytes);
    EXPECT_EQ(now, plain.finish());
    EXPECT_EQ(changed, with_change.finish());
  }
  const kit::ChangeOfBytes failing = [piece](std::uint64_t position, std::span<std::uint8_t> into) {
    const bool reaches = position <= piece + 1 && piece + 1 < position + into.size();
    return reaches ? std::make_error_code(std::errc::io_error) : std::error_code{};
  };
  Sha256Digest now{}, changed{};
  EXPECT_EQ(kit::sha256_file_and_change_ahead(file, failing, now, changed), std::errc::io_error);
}

TEST(Sha256Hex, RoundTripAndRefusals) {
  Sha256Digest digest{};
  ASSERT_TRUE(
      kit::from_hex("BA7816BF8F01CFEA414140DE5DAE2223b00361a396177a9cb410ff61f20015ad", digest));
  EXPECT_EQ(digest[0], 0xBA);
  EXPECT_EQ(digest[31], 0xAD);
  EXPECT_EQ(kit::to_hex(digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const Sha256Digest before = digest;
  for (const char* bad : {
           "",
           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",    // 63 digits
           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad0",  // 65 digits
           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ag",   // not hex
           " a7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",   // a space
           "0x7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",   // a prefix
       }) {
    EXPECT_FALSE(kit::from_hex(bad, digest)) << bad;
    EXPECT_EQ(digest, before) << bad;
  }
}

}  // namespace
