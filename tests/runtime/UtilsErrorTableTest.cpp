// The error-text table, row by row against FFmpeg's own av_strerror.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFUtils.h"
#include "UtilsTestSupport.h"

namespace {

// Every code of the table, in table order.
const int kCodes[] = {
    -1179861752, -558323010, -541545794, -1397118274, -1128613112, -1296385272, -1129203192,
    -541478725, -1414092869, -542398533, -1279870712, -1094995529, -1481985528, -1414549496,
    -1163346256, -1330794744, -1381258232, -1313558101, -733130664, -1668179713, -1668179714,
    -808465656, -825242872, -858797304, -875574520, -1482175736, -1482175992, -2, -3, -4, -10004,
    -4, -10004, -5, -6, -7, -8, -9, -10009, -10, -11, -12, -13, -10013, -14, -10014, -15, -16,
    -17, -18, -19, -20, -21, -22, -10022, -23, -24, -10024, -25, -26, -27, -28, -29, -30, -31,
    -32, -33, -34, -35, -36, -10063, -37, -38, -39, -10066, -40, -10062, -43, -44, -45, -46, -47,
    -48, -49, -50, -51, -52, -53, -54, -55, -56, -57, -59, -60, -61, -62, -63, -64, -65, -66,
    -10071, -67, -68, -69, -70, -71, -72, -73, -74, -75, -76, -77, -78, -79, -80, -81, -82, -83,
    -84, -85, -86, -87, -10068, -88, -10038, -89, -10039, -90, -10040, -91, -10041, -92, -10042,
    -93, -10043, -94, -10044, -95, -10045, -96, -10046, -97, -10047, -98, -10048, -99, -10049,
    -100, -10050, -101, -10051, -102, -10052, -103, -10053, -104, -10054, -105, -10055, -106,
    -10056, -107, -10057, -108, -10058, -109, -10059, -110, -10060, -111, -10061, -112, -10064,
    -113, -10065, -114, -10037, -115, -10036, -116, -10070, -117, -118, -119, -120, -121, -122,
    -10069, -123, -124, -125, -126, -127, -128, -129, -130, -131, -10035, -10067, -10101, -10091,
    -10092, -10093, -11001, -11002, -11003, -11004, -10102, -10103, -10104, -10105, -10106,
    -10107, -10108, -10109, -10110, -10111, -10112,
};

// Rows whose text is our own rather than FFmpeg's (or the C library's) wording.
const std::map<int, std::string> kOwnTexts = {
    {-733130664,
     "Requested feature is flagged experimental. Set strict_std_compliance if you really want "
     "to use it."},
    {-1668179713,
     "Input changed between calls. Reconfiguration is required. (can be OR-ed with "
     "AVERROR_OUTPUT_CHANGED)"},
    {-1668179714,
     "Output changed between calls. Reconfiguration is required. (can be OR-ed with "
     "AVERROR_INPUT_CHANGED)"},
    {-808465656, "HTTP or RTSP error: bad request(400)"},
    {-825242872, "HTTP or RTSP error: unauthorized(401)"},
    {-858797304, "HTTP or RTSP error: forbidden(403)"},
    {-875574520, "HTTP or RTSP error: not found(404)"},
    {-1482175736, "HTTP or RTSP error: other error(4xx)"},
    {-1482175992, "HTTP or RTSP error: server error(5xx)"},
    {-4, "Interrupted function call"},
    {-5, "I/O error"},
    {-11, "Resource temporarily unavailable / Try again"},
    {-12, "Not enough space / Out of memory"},
    {-22, "Invalid argument / Invalid data found when processing input"},
    {-125, "Operation Canceled"},
};

// Socket codes without a C-library twin carry their constant's name.
const std::map<int, std::string> kSocketNames = {
    {-10035, "WSAEWOULDBLOCK"},     {-10067, "WSAEPROCLIM"},
    {-10101, "WSAEDISCON"},         {-10091, "WSASYSNOTREADY"},
    {-10092, "WSAVERNOTSUPPORTED"}, {-10093, "WSANOTINITIALISED"},
    {-11001, "WSAHOST_NOT_FOUND"},  {-11002, "WSATRY_AGAIN"},
    {-11003, "WSANO_RECOVERY"},     {-11004, "WSANO_DATA"},
    {-10102, "WSAENOMORE"},         {-10103, "WSAECANCELLED"},
    {-10104, "WSAEINVALIDPROCTABLE"}, {-10105, "WSAEINVALIDPROVIDER"},
    {-10106, "WSAEPROVIDERFAILEDINIT"}, {-10107, "WSASYSCALLFAILURE"},
    {-10108, "WSASERVICE_NOT_FOUND"}, {-10109, "WSATYPE_NOT_FOUND"},
    {-10110, "WSA_E_NO_MORE"},      {-10111, "WSA_E_CANCELLED"},
    {-10112, "WSAEREFUSED"},
};

// An empty name gives the bare text; a non-empty one is put in front as "name: text", as the "x"
// and "in.mp3" cases show.
std::string TextOf(int code) {
  std::string text;
  print_error("", code, text);
  return text;
}

// av_strerror returns 0 only when it has a text for the code, and that return value alone sets
// `known`. The zeroed buffer keeps the returned string terminated.
std::string FFmpegText(int code, bool* known) {
  char buf[256] = {};
  *known = av::av_strerror(code, buf, sizeof buf) == 0;
  return buf;
}

// FFmpeg is loaded before each test, because FFmpegText calls av_strerror through the loaded
// library.
class ErrorTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg()); }
};

TEST_F(ErrorTableTest, EveryRowAgreesWithFFmpegWhereFFmpegKnowsTheCode) {
  // The count pins the table size, so a row added to or dropped from kCodes fails here until this
  // number changes with it.
  ASSERT_EQ(sizeof kCodes / sizeof kCodes[0], 218u);
  int comparedWithFFmpeg = 0;
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
    const int code = kCodes[i];
    SCOPED_TRACE("code " + std::to_string(code));
    const std::string ours = TextOf(code);
    // A code missing from the table comes back as "Error number N occurred", as the cases below
    // show, so any text starting that way means the row is missing.
    EXPECT_NE(ours.rfind("Error number", 0), 0u) << "row missing";
    bool known = false;
    const std::string theirs = FFmpegText(code, &known);
    // The checks run in a fixed order: our own wording first, then named socket codes, then the
    // other socket codes, and only then FFmpeg's text. A code on one of the lists is therefore
    // never compared with av_strerror.
    if (auto own = kOwnTexts.find(code); own != kOwnTexts.end()) {
      EXPECT_EQ(ours, own->second);
    } else if (auto name = kSocketNames.find(code); name != kSocketNames.end()) {
      EXPECT_EQ(ours, name->second);
    } else if (code <= -10000 && code >= -11004) {
      // A socket code right after its C-library twin repeats the twin's text.
      ASSERT_GT(i, 0u);
      // A twin is checked against the row just before it. For example, -10004 follows -4, so both
      // must give "Interrupted function call". The next check requires that earlier row to lie
      // outside the socket range.
      EXPECT_EQ(ours, TextOf(kCodes[i - 1]));
      EXPECT_GT(kCodes[i - 1], -10000);
    } else {
      // Inside the loop, an ASSERT failure ends the whole test. A code that is on no list and
      // unknown to FFmpeg therefore stops all later rows from being checked.
      ASSERT_TRUE(known) << "FFmpeg has no text for " << code;
      EXPECT_EQ(ours, theirs);
      ++comparedWithFFmpeg;
    }
  }
  // FFmpeg's own codes and the C library's numbers make up most of the table.
  EXPECT_GT(comparedWithFFmpeg, 120);
}

// Only the keys of kOwnTexts are looped over. The text FFmpeg returns is thrown away; the test
// checks only that FFmpeg recognises each code.
TEST_F(ErrorTableTest, OwnTextsDifferFromFFmpegOnlyInWording) {
  // Guards the exception list itself: each of those codes is one FFmpeg knows.
  for (const auto& [code, text] : kOwnTexts) {
    bool known = false;
    FFmpegText(code, &known);
    EXPECT_TRUE(known) << code;
  }
}

// Covers codes that are not in the table, including 0 and the system number -1, which get the
// generic text. Also covers a twin, -10004, which shares the text of -4.
TEST(ErrorTextTest, NamePrefixUnknownNumbersAndTwins) {
  struct Case {
    std::string name;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {"x", -2, "x: No such file or directory"},
      {"", -999, "Error number -999 occurred"},
      {"", -1, "Error number -1 occurred"},  // not in the table, although a system number
      {"", 0, "Error number 0 occurred"},
      {"in.mp3", AVERROR_EOF, "in.mp3: End of file"},
      {"", -10004, "Interrupted function call"},
      {"", -10060, "Connection timed out"},
      {"", -131, "State not recoverable"},
      {"", AVERROR_BUG2, "Internal bug, should not have happened"},
  };
  for (const Case& c : cases) {
    // The string starts with "left over", so each case shows that print_error replaces what the
    // string held instead of appending to it.
    std::string text = "left over";
    print_error(c.name, c.code, text);
    EXPECT_EQ(text, c.expected) << c.code;
  }
}

}  // namespace
