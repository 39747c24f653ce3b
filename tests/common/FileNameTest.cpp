#include "FileName.h"

#include <gtest/gtest.h>

TEST(FileNameFromUrl, TakesTheTextAfterTheLastSlash) {
  const struct {
    const char *url, *name;
  } cases[] = {
      {"http://example.org/dir/file.zip", "file.zip"},
      {"dir/file.zip", "file.zip"},
      {"http://example.org/dir/", ""},
      {"file.zip", "file.zip"},
      {"", ""},
      {"http://example.org/get.php?id=7", "get.php?id=7"},
      {"http://example.org/a%20b.iso#part", "a%20b.iso#part"},
      {"http://example.org/x?next=/y", "y"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}
