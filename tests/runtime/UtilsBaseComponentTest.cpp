// The base component's defaults and the seek-flag mapping.
#include <gtest/gtest.h>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFBaseComponent.h"

namespace {

// A component that hands its time-outs on, as the conversion component does.
class TRelayComponent : public TFFBaseComponent {
 public:
  // The base setter runs first, so the stored value still changes; the counter then shows that a
  // call made through a TFFBaseComponent reference reaches this override.
  void SetReadTimeout(int Value) override {
    TFFBaseComponent::SetReadTimeout(Value);
    ++relayed;
  }
  int relayed = 0;
};

// Both time-outs start at 30000. Only SetReadTimeout is overridden, so after one call to each
// setter through the base reference `relayed` is 1, and both new values still read back.
TEST(BaseComponentTest, DefaultsAndOverridableTimeouts) {
  TRelayComponent c;
  EXPECT_EQ(c.ReadTimeout(), 30000);
  EXPECT_EQ(c.WriteTimeout(), 30000);
  EXPECT_EQ(c.Version(), "5.9a");
  EXPECT_EQ(c.About(), "");
  TFFBaseComponent& base = c;
  base.SetReadTimeout(5000);
  base.SetWriteTimeout(7000);
  EXPECT_EQ(c.relayed, 1);
  EXPECT_EQ(c.ReadTimeout(), 5000);
  EXPECT_EQ(c.WriteTimeout(), 7000);
}

TEST(BaseComponentTest, SeekFlagsMapToFFmpegs) {
  struct Case {
    TSeekFlags flags;
    int expected;
  };
  const Case cases[] = {
      {{}, 0},
      {{sfBackward}, AVSEEK_FLAG_BACKWARD},
      {{sfByte}, AVSEEK_FLAG_BYTE},
      {{sfAny}, AVSEEK_FLAG_ANY},
      {{sfFrame}, AVSEEK_FLAG_FRAME},
      {{sfBackward, sfAny}, 5},
      {{sfBackward, sfByte, sfAny, sfFrame}, 15},
  };
  // A set maps to the bitwise OR of the FFmpeg flags for its members, so 5 and 15 are the ORs for
  // the two- and four-member sets above.
  for (const Case& c : cases) EXPECT_EQ(SeekFlagsToAVSeekFlags(c.flags), c.expected);
  TSeekFlags f{sfAny, sfFrame};
  // Exclude and Include return the set, so the calls chain; the set goes from {sfAny, sfFrame} to
  // {sfFrame, sfBackward}.
  f.Exclude(sfAny).Include(sfBackward);
  EXPECT_EQ(SeekFlagsToAVSeekFlags(f), AVSEEK_FLAG_FRAME | AVSEEK_FLAG_BACKWARD);
}

}  // namespace
