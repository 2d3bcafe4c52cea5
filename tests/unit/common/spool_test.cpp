#include "common/spool.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using quorlan_mcp::common::Spool;
using quorlan_mcp::common::SpoolFile;
using testing::HasSubstr;

std::string read_all(const SpoolFile& file, std::size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  while (true) {
    auto got = file.read_at(out.size(), buffer);
    EXPECT_TRUE(got.has_value());
    if (!got || *got == 0) break;
    out.append(buffer, 0, *got);
  }
  return out;
}

TEST(Spool, FilesAreUnlinkedReadInPiecesAndMappedAndCountedUntilTheyClose) {
  quorlan_test::TempDir dir("spool");
  auto spool = Spool::create(dir.path().string(), 1 << 20);
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7);
  {
    auto file = spool->create_file();
    ASSERT_TRUE(file) << file.error().full_text();
    ASSERT_TRUE(file->append(std::string_view(bytes).substr(0, 3000)));
    ASSERT_TRUE(file->append(std::string_view(bytes).substr(3000)));
    EXPECT_EQ(file->size(), bytes.size());
    EXPECT_EQ(spool->bytes_in_use(), bytes.size());
    EXPECT_EQ(spool->files_open(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing named on disk
    EXPECT_EQ(read_all(*file, 7), bytes);
    auto view = file->map();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->bytes(), bytes);
    ASSERT_TRUE(file->write_at(0, "xy"));  // overwriting takes no more room
    EXPECT_EQ(spool->bytes_in_use(), bytes.size());
    ASSERT_TRUE(file->clear());
    EXPECT_EQ(spool->bytes_in_use(), 0u);
    ASSERT_TRUE(file->append("again"));
  }
  EXPECT_EQ(spool->bytes_in_use(), 0u);
  EXPECT_EQ(spool->files_open(), 0u);
}

// A write that cannot be kept is refused whole, leaves the file and the count as they
// were, and says why.
TEST(Spool, CapAndFullDiskAreClearErrorsThatAddNothing) {
  quorlan_test::TempDir dir("spool");
  struct Case {
    const char* name;
    std::uint64_t cap;
    Spool::WriteFn write;
    const char* text;
  };
  // A disk with room for 100 more bytes: a short write, then ENOSPC.
  auto disk_of_100 = [](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
    if (offset >= 100) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(100 - offset)), offset);
  };
  const Case cases[] = {
      {"cap", 150, {}, "the spool is full: 100 more bytes would pass its 150-byte cap"},
      {"disk", 1 << 20, disk_of_100, "the spool is full: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spool = Spool::create(dir.path().string(), c.cap, c.write);
    auto file = spool->create_file();
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(std::string(80, 'a')));
    auto refused = file->append(std::string(100, 'b'));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(c.text));
    EXPECT_THAT(refused.error().message(), HasSubstr(dir.path().string()));
    EXPECT_EQ(file->size(), 80u);
    EXPECT_EQ(spool->bytes_in_use(), 80u);
    EXPECT_EQ(read_all(*file, 64), std::string(80, 'a'));
    ASSERT_TRUE(file->append(std::string(20, 'c')));  // what fits still goes in
  }
}

TEST(Spool, CapIsSharedByTheFilesOpenAtOnce) {
  quorlan_test::TempDir dir("spool");
  auto spool = Spool::create(dir.path().string(), 100);
  auto first = spool->create_file();
  auto second = spool->create_file();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->append(std::string(60, 'a')));
  EXPECT_FALSE(second->append(std::string(60, 'b')));
  *first = SpoolFile();
  EXPECT_TRUE(second->append(std::string(60, 'b')));
}

TEST(Spool, DirectoryThatCannotTakeFilesIsAnError) {
  quorlan_test::TempDir dir("spool");
  auto spool = Spool::create((dir / "missing").string());
  auto file = spool->create_file();
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().message(), HasSubstr("could not create a spool file in " + (dir / "missing").string()));
}

}  // namespace
