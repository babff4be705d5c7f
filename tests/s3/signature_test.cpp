// The signer against the worked examples of the S3 API reference ("Examples: Signature Calculations"), and
// the encodings that a signature depends on.
#include "signature_v4.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace {

using s3::NameValues;

constexpr const char* kHost = "examplebucket.s3.amazonaws.com";

std::string sign(std::string_view method, std::string_view path, const NameValues& query, NameValues headers,
                 std::string_view payload_hash) {
    headers.emplace_back("Host", kHost);
    headers.emplace_back("x-amz-content-sha256", payload_hash);
    headers.emplace_back("x-amz-date", "20130524T000000Z");
    s3::SigningInput input;
    input.method = method;
    input.encoded_path = path;
    input.encoded_query = &query;
    input.headers = &headers;
    input.payload_hash = payload_hash;
    input.timestamp = "20130524T000000Z";
    input.access_key = "AKIAIOSFODNN7EXAMPLE";
    input.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    input.region = "us-east-1";
    return s3::authorization(input);
}

std::string expected(const std::string& signed_headers, const std::string& signature) {
    return "AWS4-HMAC-SHA256 "
           "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
           signed_headers + ",Signature=" + signature;
}

TEST(Signature, GetObjectExample) {
    EXPECT_EQ(sign("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, s3::kEmptyPayloadHash),
              expected("host;range;x-amz-content-sha256;x-amz-date",
                       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"));
}

TEST(Signature, PutObjectExample) {
    const std::string hash = s3::to_hex(s3::sha256("Welcome to Amazon S3."));
    EXPECT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_EQ(sign("PUT", s3::encode_path("/test$file.text"), {},
                   {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                   hash),
              expected("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"));
}

TEST(Signature, LifecycleExample) {
    EXPECT_EQ(sign("GET", "/", {{"lifecycle", ""}}, {}, s3::kEmptyPayloadHash),
              expected("host;x-amz-content-sha256;x-amz-date",
                       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"));
}

TEST(Signature, ListObjectsExample) {
    EXPECT_EQ(sign("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, s3::kEmptyPayloadHash),
              expected("host;x-amz-content-sha256;x-amz-date",
                       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"));
}

// The first key of the chain is "AWS4" and the secret: HMAC takes up to 64 bytes of a key as they are and
// hashes longer ones. Expected values from Python's hmac.
TEST(Signature, SecretsOfAnyLength) {
    const NameValues query;
    const NameValues headers = {{"Host", "h"}, {"x-amz-date", "20130524T000000Z"}};
    s3::SigningInput input;
    input.method = "GET";
    input.encoded_path = "/k";
    input.encoded_query = &query;
    input.headers = &headers;
    input.payload_hash = s3::kUnsignedPayload;
    input.timestamp = "20130524T000000Z";
    input.access_key = "id";
    input.region = "us-east-1";
    const std::string before =
        "AWS4-HMAC-SHA256 Credential=id/20130524/us-east-1/s3/aws4_request,"
        "SignedHeaders=host;x-amz-date,Signature=";
    const std::vector<std::pair<size_t, std::string>> known = {
        {60, "47e918ce565c2d187c5592a656c9b0bf6c600b028bfaf623dad35212f3724467"},
        {61, "c4c6b4b85b84e12e8c0286871342d4684bed24531d07ef9e071c83f0aa483425"},
        {200, "d9657f9d1e3fac62cf287cdafdf7e3cd111c36afd9c96e3c86510f2010f6e258"}};
    for (const auto& [length, signature] : known) {
        const std::string secret(length, 'k');
        input.secret_key = secret;
        EXPECT_EQ(s3::authorization(input), before + signature) << length;
    }
}

TEST(Signature, HeaderValuesAreTrimmedAndBlanksJoined) {
    const NameValues query;
    const NameValues headers = {
        {"X-Amz-Meta-B", "  a   b \t c "}, {"host", "h"}, {"x-amz-date", "d"}, {"X-Amz-Meta-A", ""}};
    s3::SigningInput input;
    input.method = "GET";
    input.encoded_path = "/";
    input.encoded_query = &query;
    input.headers = &headers;
    input.payload_hash = "P";
    EXPECT_EQ(s3::canonical_request(input),
              "GET\n/\n\nhost:h\nx-amz-date:d\nx-amz-meta-a:\nx-amz-meta-b:a b c\n\n"
              "host;x-amz-date;x-amz-meta-a;x-amz-meta-b\nP");
}

TEST(Encoding, PathsKeepSlashesOnly) {
    EXPECT_EQ(s3::encode_path("/a b+c%\xc3\xa4~-._/"), "/a%20b%2Bc%25%C3%A4~-._/");
    EXPECT_EQ(s3::encode_query("a/b=c&"), "a%2Fb%3Dc%26");
}

TEST(Encoding, PercentDecoding) {
    EXPECT_EQ(s3::decode_percent("a%20b+c%2B%2", false), "a b+c+%2");
    EXPECT_EQ(s3::decode_percent("a%20b+c%2b%zz", true), "a b c+%zz");
    EXPECT_EQ(s3::decode_percent("%41", false), "A");
}

TEST(Encoding, XmlText) {
    EXPECT_EQ(s3::escape_xml("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&apos;d");
    EXPECT_EQ(s3::escape_xml(""), "");
}

TEST(Dates, Iso8601IsUtc) {
    EXPECT_EQ(s3::parse_iso8601("2013-05-24T00:00:00.000Z"), 1369353600);
    EXPECT_EQ(s3::parse_iso8601("2013-05-24T02:00:00+02:00"), 1369353600);
    EXPECT_EQ(s3::parse_iso8601("2013-05-24T00:00:00"), 1369353600);
    for (const char* bad : {"", "yesterday", "2013-05-24", "2013-13-24T00:00:00Z", "2013-05-24T00:00:00.Z",
                            "2013-05-24T00:00:00Zx", "2013-05-24T25:00:00Z"})
        EXPECT_EQ(s3::parse_iso8601(bad), -1) << bad;

    EXPECT_EQ(s3::parse_iso8601(" 2013-05-23T18:30:00-05:30\n"), 1369353600);
    EXPECT_EQ(s3::parse_iso8601("2013-05-24T01:00:00.123456+0100"), 1369353600);
    EXPECT_EQ(s3::parse_iso8601("2012-06-30T23:59:60Z"), 1341100800) << "a leap second";
    const std::string whole = "2013-05-24T00:00:00";
    for (size_t size = 0; size < whole.size(); ++size)
        EXPECT_EQ(s3::parse_iso8601(whole.substr(0, size)), -1) << size;
    for (size_t at = 0; at < whole.size(); ++at) {
        std::string wrong = whole;
        wrong[at] = 'x';
        EXPECT_EQ(s3::parse_iso8601(wrong), -1) << wrong;
    }
    for (const char* bad :
         {"2013-00-24T00:00:00Z", "2013-05-00T00:00:00Z", "2013-05-32T00:00:00Z", "2013-05-24T24:00:00Z",
          "2013-05-24T00:60:00Z", "2013-05-24T00:00:61Z", "2013-05-24T00:00:00.xZ",
          "2013-05-24T00:00:00*02:00", "2013-05-24T00:00:00+2:00", "2013-05-24T00:00:00+02:0",
          "2013-05-24T00:00:00+02:00Z", "2013-05-24T00:00:0002:00"})
        EXPECT_EQ(s3::parse_iso8601(bad), -1) << bad;
}

TEST(Dates, HttpDates) {
    EXPECT_EQ(s3::parse_http_date("Fri, 24 May 2013 00:00:00 GMT"), 1369353600);
    EXPECT_EQ(s3::parse_http_date("soon"), -1);
    EXPECT_EQ(s3::format_http_date(1369353600), "Fri, 24 May 2013 00:00:00 GMT");
    EXPECT_EQ(s3::format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(s3::format_basic_iso8601(1369353600), "20130524T000000Z");
}

TEST(Digests, KnownValues) {
    EXPECT_EQ(s3::to_hex(s3::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(s3::to_base64(s3::md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(s3::from_hex("00fF"), std::string("\x00\xff", 2));
    EXPECT_FALSE(s3::from_hex("0"));
    EXPECT_FALSE(s3::from_hex("zz"));
    EXPECT_FALSE(s3::from_hex("0z"));
    EXPECT_FALSE(s3::from_hex("/0"));
    EXPECT_FALSE(s3::from_hex("G0"));
}

TEST(ETags, Quotes) {
    EXPECT_EQ(s3::quoted_etag("abc"), "\"abc\"");
    EXPECT_EQ(s3::quoted_etag("\"abc\""), "\"abc\"");
    EXPECT_EQ(s3::quoted_etag(""), "");
    EXPECT_EQ(s3::unquoted_etag("\"abc\""), "abc");
    EXPECT_EQ(s3::unquoted_etag("abc"), "abc");
    // Weak ones: their mark is no part of the sum.
    EXPECT_EQ(s3::quoted_etag("W/\"abc\""), "W/\"abc\"");
    EXPECT_EQ(s3::unquoted_etag("W/\"abc\""), "abc");
    EXPECT_EQ(s3::unquoted_etag("\""), "\"");
    EXPECT_EQ(s3::unquoted_etag("\"abc"), "\"abc");
}

}  // namespace
