// Addresses and paths of the command line.
#include "location.h"

#include <gtest/gtest.h>

#include "failure.h"

namespace zorvan::copy {
namespace {

exit_status status_of(const std::string& text) {
    try {
        parse_location(text);
        return exit_status::ok;
    } catch (const failure& error) {
        return error.status();
    }
}

TEST(Location, IsLocalWithoutAScheme) {
    for (const char* path : {"file", "/a/b", "./ftp:x", "a:b", "-", "dir/", "://x"}) {
        const auto found = parse_location(path);
        EXPECT_FALSE(found.remote()) << path;
        EXPECT_EQ(found.path, path);
    }
    EXPECT_EQ(parse_location("file:///a%20b").path, "/a b");
    EXPECT_EQ(parse_location("file://localhost/a").path, "/a");
    EXPECT_EQ(status_of("file://other/a"), exit_status::malformed_url);
    EXPECT_EQ(status_of(""), exit_status::malformed_url);
}

TEST(Location, TakesAnAddressApart) {
    const auto found = parse_location("FTP://al%40ice:p%3Aw@host.example:2811/bucket/a%20b");
    ASSERT_TRUE(found.remote());
    EXPECT_EQ(found.server->user, "al@ice");
    EXPECT_EQ(found.server->password, "p:w");
    EXPECT_EQ(found.server->host, "host.example");
    EXPECT_EQ(found.server->port, 2811);
    EXPECT_EQ(found.path, "/bucket/a b");
    EXPECT_FALSE(found.names_folder());
}

TEST(Location, HasDefaults) {
    const auto found = parse_location("ftp://host");
    EXPECT_EQ(found.server->port, 21);
    EXPECT_EQ(found.server->user, "");
    EXPECT_FALSE(found.server->password);
    EXPECT_EQ(found.path, "/");
    EXPECT_TRUE(found.names_folder());
    EXPECT_EQ(parse_location("ftp://u@host:/x").server->port, 21);
    EXPECT_EQ(parse_location("ftp://u:@host/x").server->password, "");
}

TEST(Location, TakesTheLastAtSignForTheHost) {
    const auto found = parse_location("ftp://u:p@ss@host/x");
    EXPECT_EQ(found.server->password, "p@ss");
    EXPECT_EQ(found.server->host, "host");
}

TEST(Location, KnowsAddressesOfVersionSix) {
    const auto found = parse_location("ftp://[::1]:2811/x");
    EXPECT_EQ(found.server->host, "::1");
    EXPECT_EQ(found.server->port, 2811);
    EXPECT_EQ(parse_location("ftp://[fe80::1]/x").server->port, 21);
    EXPECT_EQ(status_of("ftp://[::1/x"), exit_status::malformed_url);
    EXPECT_EQ(status_of("ftp://[::1]x/"), exit_status::malformed_url);
}

TEST(Location, RefusesWhatIsNone) {
    for (const char* text :
         {"http://host/x", "ftps://host/x", "ftp:///x", "ftp://@host/x", "ftp://:p@host/x", "ftp://host:0/x",
          "ftp://host:65536/x", "ftp://host:21x/x", "ftp://host:-1/x", "ftp://host/%", "ftp://host/%4",
          "ftp://host/%zz", "ftp://host/%0a", "ftp://host/a%0Db", "ftp://host/%00",
          "ftp://u%0d%0aDELE x@host/", "ftp://u:%0ax@host/", "ftp://a:1:2/x"}) {
        EXPECT_EQ(status_of(text), exit_status::malformed_url) << text;
    }
}

TEST(Location, ShowsNoPassword) {
    const auto found = parse_location("ftp://alice:secret@host:2811/a%20b%25");
    EXPECT_EQ(display_url(*found.server, found.path), "ftp://host:2811/a%20b%25");
    const auto six = parse_location("ftp://[::1]/\xc3\xa4");
    EXPECT_EQ(display_url(*six.server, six.path), "ftp://[::1]/%C3%A4");
}

TEST(Location, SplitsAndJoins) {
    EXPECT_EQ(base_name("/a/b"), "b");
    EXPECT_EQ(base_name("/a/b//"), "b");
    EXPECT_EQ(base_name("b"), "b");
    EXPECT_EQ(base_name("/"), "");
    EXPECT_EQ(join("/a", "b"), "/a/b");
    EXPECT_EQ(join("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace zorvan::copy
