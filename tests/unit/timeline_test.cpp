/*
 * Checks how the JSON text of an edit becomes a Timeline, and what is settled about its frame
 * afterwards. Accepted documents go through decodeTimeline and then show, which flattens the
 * record into one string to compare with a literal; refused ones need only fail. Further tests
 * cover the key named in an error, the limit on clips and tracks together, the default frame size
 * and the range of sizes that render. Results are read through ok() before the value is used, and
 * the tests share only constants and small helpers, so they can run in any order.
 */
#include "render/document/timeline.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "support/example_timelines.h"

namespace quarn {

namespace {

// num writes a double in its shortest round-trip form, so "-0" and 1e+20 show as
// what they are.
std::string num(double v) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 64 leaves room and the error code need not be looked at. std::to_chars writes no terminating
  // zero, which is why the string is built from the two pointers.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// show writes every field of a timeline, so one string compares whole records.
std::string show(const Timeline& t) {
  // Width and Height are integers and go through std::to_string, which keeps all 64 bits; passing
  // them through num would round 9223372036854775807 to a nearby double and hide a lost digit.
  std::string s =
      "W=" + std::to_string(t.Width) + " H=" + std::to_string(t.Height) + " fps=" + num(t.FPS) + " clips=[";
  for (const Clip& c : t.Clips) {
    // The file name is written bare, so a clip without one starts with a space after the brace.
    // The expected strings below depend on this exact layout: a change here has to be made in each
    // of them too.
    s += "{" + c.File + " " + num(c.InPt) + ":" + num(c.OutPt) + " sp=" + num(c.Speed) +
         " vol=" + num(c.Volume) + (c.Muted ? " muted" : "") + " fade=" + num(c.FadeIn) + "/" +
         num(c.FadeOut);
    // A transition that is present but empty prints " tr=/0", while an absent one prints nothing.
    // That is how the cases tell an empty transition object from a null one.
    if (c.Transition) s += " tr=" + c.Transition->Type + "/" + num(c.Transition->Dur);
    s += "}";
  }
  s += "] audio=[";
  for (const AudioClip& a : t.Audio) {
    // Tracks carry their start after an @ and have no transition part, so a clip and a track with
    // equal values still print differently.
    s += "{" + a.File + " @" + num(a.Start) + " " + num(a.InPt) + ":" + num(a.OutPt) + " sp=" + num(a.Speed) +
         " vol=" + num(a.Volume) + (a.Muted ? " muted" : "") + " fade=" + num(a.FadeIn) + "/" +
         num(a.FadeOut) + "}";
  }
  return s + "]";
}

const std::string noClips = "W=0 H=0 fps=0 clips=[] audio=[]";
// What a list element with no fields set prints as. Null elements are expected to give this as
// well, since they stay in the list and are not dropped.
const std::string zeroClip = "{ 0:0 sp=0 vol=0 fade=0/0}";
const std::string zeroTrack = "{ @0 0:0 sp=0 vol=0 fade=0/0}";

// Want is the whole output of show, so a field that a document should leave alone is checked along
// with those it sets.
struct Accepted {
  const char* Name;
  std::string Doc;
  std::string Want;
};

// The crossfade example as the editor writes it, every field given, its second clip
// muted so that a true "muted" is read too.
std::string everyField() {
  // The text comes from encodeTimeline, so the case that uses it checks that writer and reader
  // agree on the keys, while its literal Want pins the values that come back.
  Timeline t = crossfadeWithTrack({"a.mp4", "b", "m"});
  t.Clips[1].Muted = true;
  return encodeTimeline(t);
}

TEST(DecodeTimeline, AcceptedDocuments) {
  // Three rules decide between repeated keys. The exact spelling beats other letter cases in any
  // order, the last one wins among equals, and null replaces nothing. So inPt 2, INPT 1, Inpt 3
  // gives 2; INPT 1, Inpt 3 gives 3; and fps 25 followed by null stays 25. The winner replaces a
  // list whole: one clip under clips stands against two under CLIPS, without merging. The bytes C5
  // BF are the UTF-8 form of the long s, which folds to s; speed at the top level is an unknown
  // key, so only fps shows.
  const Accepted cases[] = {
      {"every field", everyField(),
       "W=1280 H=720 fps=25 clips=[{a.mp4 1:6 sp=1 vol=1 fade=0.5/0}"
       "{b 0:8 sp=2 vol=0.8 muted fade=0/1 tr=dissolve/1.5}] "
       "audio=[{m @2.5 10:16 sp=1 vol=0.5 fade=1/2}]"},
      {"empty object", "{}", noClips},
      {"white space around", " \t\r\n{ }\n ", noClips},
      {"top-level null", "null", noClips},
      {"top-level null with white space", "\n null \t", noClips},
      {"empty lists", R"({"clips":[],"audio":[]})", noClips},
      {"keys in other letter case",
       R"({"WIDTH":640,"Height":480,"FPS":24,"Clips":[{"FILE":"x","INPT":1,"outpt":2,
           "SpEeD":3,"VOLUME":4,"MUTED":true,"FADEIN":5,"fadeout":6,
           "TRANSITION":{"TYPE":"t","DUR":7}}],"AUDIO":[{"START":8}]})",
       "W=640 H=480 fps=24 clips=[{x 1:2 sp=3 vol=4 muted fade=5/6 tr=t/7}] "
       "audio=[{ @8 0:0 sp=0 vol=0 fade=0/0}]"},
      {"long s is a form of s", "{\"\xC5\xBFpeed\":1,\"fp\xC5\xBF\":12}", "W=0 H=0 fps=12 clips=[] audio=[]"},
      {"exact key wins when it comes last", R"({"clips":[{"INPT":1,"inPt":2}]})",
       "W=0 H=0 fps=0 clips=[{ 2:0 sp=0 vol=0 fade=0/0}] audio=[]"},
      {"exact key wins when it comes first", R"({"clips":[{"inPt":2,"INPT":1,"Inpt":3}]})",
       "W=0 H=0 fps=0 clips=[{ 2:0 sp=0 vol=0 fade=0/0}] audio=[]"},
      {"last of other spellings wins", R"({"clips":[{"INPT":1,"Inpt":3}]})",
       "W=0 H=0 fps=0 clips=[{ 3:0 sp=0 vol=0 fade=0/0}] audio=[]"},
      {"last exact key wins", R"({"fps":1,"fps":2})", "W=0 H=0 fps=2 clips=[] audio=[]"},
      {"exact list wins over a later other spelling",
       R"({"clips":[{"file":"a"}],"CLIPS":[{"file":"b"},{"file":"c"}]})",
       "W=0 H=0 fps=0 clips=[{a 0:0 sp=0 vol=0 fade=0/0}] audio=[]"},
      {"exact transition wins over an earlier other spelling",
       R"({"clips":[{"Transition":{"dur":9},"transition":{"dur":1}}]})",
       "W=0 H=0 fps=0 clips=[{ 0:0 sp=0 vol=0 fade=0/0 tr=/1}] audio=[]"},
      {"unknown keys at every level, whatever their value",
       R"({"x":"12\"34\\","y":[1,-2.5e3,{"z":[true,null]}],"fps":30,"n":{"a":{"b":7}},
           "clips":[{"inPt":1,"color":"#12","outPt":3,"t":{"dur":5},
                     "transition":{"dur":0.5,"ease":[0.1,0.9]}}],
           "audio":[{"q":false,"start":4}]})",
       "W=0 H=0 fps=30 clips=[{ 1:3 sp=0 vol=0 fade=0/0 tr=/0.5}] "
       "audio=[{ @4 0:0 sp=0 vol=0 fade=0/0}]"},
      {"nulls leave fields zero",
       R"({"width":null,"fps":null,"clips":[{"file":null,"inPt":null,"muted":null,
           "transition":null}],"audio":null})",
       "W=0 H=0 fps=0 clips=[" + zeroClip + "] audio=[]"},
      {"a null after a value leaves the value", R"({"fps":25,"fps":null,"FPS":null})",
       "W=0 H=0 fps=25 clips=[] audio=[]"},
      {"null list elements are zero elements", R"({"clips":[null,{"file":"b"},null],"audio":[null]})",
       "W=0 H=0 fps=0 clips=[" + zeroClip + "{b 0:0 sp=0 vol=0 fade=0/0}" + zeroClip + "] audio=[" +
           zeroTrack + "]"},
      {"empty transition object is present", R"({"clips":[{"transition":{}}]})",
       "W=0 H=0 fps=0 clips=[{ 0:0 sp=0 vol=0 fade=0/0 tr=/0}] audio=[]"},
      {"width and height at the 64-bit limits",
       R"({"width":9223372036854775807,"height":-9223372036854775808})",
       "W=9223372036854775807 H=-9223372036854775808 fps=0 clips=[] audio=[]"},
      {"negative zero width", R"({"width":-0,"height":-1})", "W=0 H=-1 fps=0 clips=[] audio=[]"},
      {"integers beyond 64 bits for float fields",
       R"({"fps":99999999999999999999,"clips":[{"inPt":18446744073709551615,
           "outPt":-99999999999999999999}]})",
       "W=0 H=0 fps=1e+20 clips=[{ 18446744073709551616:-1e+20 sp=0 vol=0 fade=0/0}] audio=[]"},
      {"numbers read correctly rounded",
       R"({"fps":29.97,"clips":[{"inPt":0.1,"outPt":2.9999,"speed":1E-2,"volume":1.5e+0}]})",
       "W=0 H=0 fps=29.97 clips=[{ 0.1:2.9999 sp=0.01 vol=1.5 fade=0/0}] audio=[]"},
      {"negative zero and underflow keep their sign",
       R"({"fps":-0,"clips":[{"inPt":-0.0,"outPt":1e-400,"speed":-1e-400,"volume":5e-324}]})",
       "W=0 H=0 fps=-0 clips=[{ -0:0 sp=-0 vol=5e-324 fade=0/0}] audio=[]"},
      {"largest float", R"({"fps":1.7976931348623157e308})",
       "W=0 H=0 fps=1.7976931348623157e+308 clips=[] audio=[]"},
      {"deep nesting under an ignored key",
       "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"fps\":5}",
       "W=0 H=0 fps=5 clips=[] audio=[]"},
      {"deep objects under an ignored key",
       [] {
         std::string s;
         // Each turn opens one object and leaves its key waiting for a value; the 1 fills the
         // innermost and 50000 braces close them. A reader that called itself once per level could
         // run out of stack here, even though the value is thrown away.
         for (int i = 0; i < 50000; ++i) s += "{\"a\":";
         return "{\"x\":" + s + "1" + std::string(50000, '}') + ",\"fps\":6}";
       }(),
       "W=0 H=0 fps=6 clips=[] audio=[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = decodeTimeline(c.Doc);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // value after a failure. It leaves the whole test, so cases after the first refused one are
    // not run.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(show(*r), c.Want);
  }
}

struct Refused {
  const char* Name;
  std::string Doc;
};

TEST(DecodeTimeline, RefusedDocuments) {
  // Integer fields are judged by how the number is written as well as by its value: 1280.0 and 1e3
  // are whole numbers but are refused. The 64-bit cases lie one past each end, 9223372036854775808
  // and -9223372036854775809. For floats, too large is an error while too small is not: 1e400
  // fails here, even under an ignored key, yet 1e-400 is accepted above as zero.
  const Refused cases[] = {
      // Top level and framing.
      {"empty text", ""},
      {"white space only", " \n\t"},
      {"top-level array", "[]"},
      {"top-level array of an object", "[{}]"},
      {"top-level number", "1"},
      {"top-level string", R"("x")"},
      {"top-level boolean", "true"},
      {"text after the object", "{} x"},
      {"two objects", "{}{}"},
      {"comma after the object", "{},"},
      {"text after null", "null null"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"comment after", "{} // note"},
      {"comment before", "/* note */ {}"},
      {"unterminated object", R"({"clips":[)"},
      {"broken list", R"({"clips":[}])"},
      {"single quotes", "{'fps':1}"},
      {"invalid UTF-8 in a string", "{\"clips\":[{\"file\":\"\xFF\"}]}"},
      {"deep top-level array", std::string(100000, '[') + std::string(100000, ']')},
      {"deep unterminated nesting under a key", "{\"x\":" + std::string(100000, '[')},
      // Width and height: integers only.
      {"width with a fraction", R"({"width":1280.5})"},
      {"width with a zero fraction", R"({"width":1280.0})"},
      {"width with an exponent", R"({"width":1e3})"},
      {"height with a capital exponent", R"({"height":72E1})"},
      {"width above 64 bits", R"({"width":9223372036854775808})"},
      {"height below 64 bits", R"({"height":-9223372036854775809})"},
      {"width beyond unsigned 64 bits", R"({"width":99999999999999999999})"},
      {"width as a string", R"({"width":"1280"})"},
      {"height as a boolean", R"({"height":true})"},
      // Numbers.
      {"speed as a string", R"({"clips":[{"speed":"2"}]})"},
      {"fps as a boolean", R"({"fps":false})"},
      {"inPt as an array", R"({"clips":[{"inPt":[1]}]})"},
      {"start as an object", R"({"audio":[{"start":{}}]})"},
      {"fps beyond float range", R"({"fps":1e400})"},
      {"negative beyond float range", R"({"clips":[{"outPt":-1e400}]})"},
      {"long integer beyond float range", "{\"fps\":1" + std::string(400, '0') + "}"},
      {"beyond float range under an ignored key", R"({"note":1e400})"},
      // Booleans, strings, objects, lists.
      {"muted as a number", R"({"clips":[{"muted":1}]})"},
      {"muted as a string", R"({"audio":[{"muted":"true"}]})"},
      {"file as a number", R"({"clips":[{"file":1}]})"},
      {"file as an object", R"({"audio":[{"file":{}}]})"},
      {"type as a number", R"({"clips":[{"transition":{"type":5}}]})"},
      {"transition as a number", R"({"clips":[{"transition":1.5}]})"},
      {"transition as a string", R"({"clips":[{"transition":"fade"}]})"},
      {"transition as a list", R"({"clips":[{"transition":[]}]})"},
      {"clips as an object", R"({"clips":{}})"},
      {"clips as a string", R"({"clips":"a"})"},
      {"audio as a number", R"({"audio":1})"},
      {"clip as a number", R"({"clips":[1]})"},
      {"clip as a list", R"({"clips":[[]]})"},
      {"track as a string", R"({"audio":["a"]})"},
      {"track as a boolean", R"({"audio":[{},true]})"},
      // A wrong type fails even where another key supplies the field.
      {"wrong type under a losing spelling", R"({"clips":[{"INPT":"x","inPt":1}]})"},
      {"wrong type before a null", R"({"fps":"x","fps":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = decodeTimeline(c.Doc);
    // The message is built only when the check fails, that is when a document was accepted after
    // all, so the dereference is reached only with a value present.
    EXPECT_FALSE(r.ok()) << show(*r);
  }
}

TEST(DecodeTimeline, ErrorNamesTheKey) {
  // The key is written Speed but looked for as speed: the message has to give the field's own
  // spelling, not the document's. The quotes are part of the search, so the bare word elsewhere in
  // the text would not do.
  auto r = decodeTimeline(R"({"clips":[{"Speed":"fast"}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("\"speed\""), std::string::npos) << r.error();
}

// listOf writes a JSON list of n copies of element.
std::string listOf(std::size_t n, const std::string& element) {
  std::string out = "[";
  // The comma goes before each element but the first, so n = 2 with null gives [null,null] and n =
  // 0 gives [].
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

// The limit counts the clips and tracks of the document as it stands, past the limit
// only counting, so the message can say how many there were.
TEST(DecodeTimeline, ClipsAndTracksUpToTheLimit) {
  struct Case {
    std::string Name;
    std::string Doc;
    std::string Error;  // empty: accepted
  };
  const std::string clip = R"({"file":"a","outPt":1})";
  // Clips and tracks share one count: 2 + 1 = 3 passes and 2 + 2 = 4 does not. In the replacement
  // cases 50 clips are read but only the 1 that stands is counted, so the check cannot simply add
  // up elements as they are met.
  const std::vector<Case> cases = {
      {"at the limit", R"({"clips":)" + listOf(3, clip) + "}", ""},
      {"clips and tracks at the limit",
       R"({"clips":)" + listOf(2, clip) + R"(,"audio":)" + listOf(1, "null") + "}", ""},
      {"one clip over", R"({"clips":)" + listOf(4, clip) + "}",
       "timeline has 4 clips and tracks; the limit is 3"},
      {"null elements count too", R"({"clips":)" + listOf(1000, "null") + "}",
       "timeline has 1000 clips and tracks; the limit is 3"},
      {"clips and tracks together",
       R"({"clips":)" + listOf(2, clip) + R"(,"audio":)" + listOf(2, R"({"file":"m"})") + "}",
       "timeline has 4 clips and tracks; the limit is 3"},
      // A later exact key replaces the list, and only what stands counts.
      {"a long list replaced by a short one",
       R"({"clips":)" + listOf(50, clip) + R"(,"clips":)" + listOf(1, clip) + "}", ""},
      {"a short exact list kept over a long inexact one",
       R"({"clips":)" + listOf(1, clip) + R"(,"CLIPS":)" + listOf(50, clip) + "}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A limit of 3 keeps the documents small; the two calls after the loop leave the argument out
    // and so test the default.
    auto t = decodeTimeline(c.Doc, 3);
    if (c.Error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_LE(t->Clips.size() + t->Audio.size(), 3u);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), c.Error);
      // The kind is checked apart from the text, so that callers can tell a timeline that is too
      // large from one that is malformed.
      EXPECT_EQ(t.kind(), ErrorKind::tooLarge);
    }
  }
  EXPECT_TRUE(decodeTimeline(R"({"clips":)" + listOf(maxTimelineItems, clip) + "}").ok());
  // Null elements keep this text short and still count. The message expected next writes the
  // numbers out, so changing maxTimelineItems means changing it too.
  auto over = decodeTimeline(R"({"clips":)" + listOf(maxTimelineItems + 1, "null") + "}");
  EXPECT_EQ(over.error(), "timeline has 10001 clips and tracks; the limit is 10000");
}

TEST(ApplyFrameDefaults, EachSideByItself) {
  struct Case {
    std::int64_t W, H, WantW, WantH;
  };
  // Zero and negative sides take the default, 1920 or 1080, without touching the other side. Any
  // positive side is kept, even 1 or 100000: this step fills gaps and leaves the range to
  // frameSizeError.
  const Case cases[] = {
      {0, 0, 1920, 1080},   {1280, 0, 1280, 1080}, {0, 720, 1920, 720},
      {-5, -1, 1920, 1080}, {1, 1, 1, 1},          {100000, 3, 100000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
    Timeline t;
    t.Width = c.W;
    t.Height = c.H;
    // A negative rate would be an obvious candidate for a default, so finding it unchanged shows
    // that only the sides are filled in.
    t.FPS = -1;
    applyFrameDefaults(t);
    EXPECT_EQ(t.Width, c.WantW);
    EXPECT_EQ(t.Height, c.WantH);
    EXPECT_EQ(t.FPS, -1);  // the frame rate default belongs to the graph builder
  }
}

// The frame size is judged once defaulted: each side from 2 to 8192 pixels renders.
TEST(FrameSize, EachSideFrom2To8192) {
  const struct {
    std::int64_t W, H;
    // Judged with the defaults in place: -5x2 counts as 1920x2 and fits, while 8193x0 fails on its
    // width alone. Odd sizes such as 641x361 fit too.
    bool Fits;
  } cases[] = {
      {0, 0, true},    {2, 2, true},     {8192, 8192, true}, {641, 361, true}, {-5, 2, true},
      {1, 720, false}, {1280, 1, false}, {8193, 0, false},   {0, 8193, false}, {3, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H));
    Timeline t;
    t.Width = c.W;
    t.Height = c.H;
    // The raw size is passed without a call to applyFrameDefaults first, so frameSizeError has to
    // allow for the defaults itself. It returns no value when the size fits, hence the negation.
    EXPECT_EQ(!frameSizeError(t).has_value(), c.Fits);
  }
}

}  // namespace

}  // namespace quarn
