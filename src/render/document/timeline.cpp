#include "render/document/timeline.h"

#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/ascii.h"

namespace quarn {

namespace {

using json = nlohmann::json;

// A field of record R, by its document key. The alternative held also says which
// JSON type the key takes.
template <class R>
using Member =
    std::variant<double R::*, std::int64_t R::*, bool R::*, std::string R::*, std::optional<Transition> R::*,
                 std::vector<Clip> R::*, std::vector<AudioClip> R::*>;

template <class R>
struct FieldSpec {
  std::string_view Key;
  Member<R> Target;
};

const FieldSpec<Timeline> timelineFields[] = {
    {"width", &Timeline::Width}, {"height", &Timeline::Height}, {"fps", &Timeline::FPS},
    {"clips", &Timeline::Clips}, {"audio", &Timeline::Audio},
};
const FieldSpec<Clip> clipFields[] = {
    {"file", &Clip::File},     {"inPt", &Clip::InPt},       {"outPt", &Clip::OutPt},
    {"speed", &Clip::Speed},   {"volume", &Clip::Volume},   {"muted", &Clip::Muted},
    {"fadeIn", &Clip::FadeIn}, {"fadeOut", &Clip::FadeOut}, {"transition", &Clip::Transition},
};
const FieldSpec<AudioClip> audioFields[] = {
    {"file", &AudioClip::File},   {"start", &AudioClip::Start},   {"inPt", &AudioClip::InPt},
    {"outPt", &AudioClip::OutPt}, {"speed", &AudioClip::Speed},   {"volume", &AudioClip::Volume},
    {"muted", &AudioClip::Muted}, {"fadeIn", &AudioClip::FadeIn}, {"fadeOut", &AudioClip::FadeOut},
};
const FieldSpec<Transition> transitionFields[] = {
    {"type", &Transition::Type},
    {"dur", &Transition::Dur},
};

// sameLetters compares a document key with a field key (ASCII letters) under Unicode
// simple case folding: besides the two ASCII cases, "s" has the long s (U+017F) as a
// further form. (The Kelvin sign folds to "k", which no field key holds.)
bool sameLetters(std::string_view key, std::string_view field) {
  static constexpr std::string_view longS = "\xC5\xBF";
  std::size_t k = 0;
  for (char f : field) {
    char lf = asciiLower(f);
    if (k < key.size() && asciiLower(key[k]) == lf) {
      k += 1;
    } else if (lf == 's' && key.substr(k, longS.size()) == longS) {
      k += longS.size();
    } else {
      return false;
    }
  }
  return k == key.size();
}

// NumberTokens walks the document text alongside the JSON reader and hands out the
// text of each number in document order, so numbers are converted from their own
// text: the reader's integer events lose the sign of "-0", and its float conversion
// is the C runtime's.
class NumberTokens {
 public:
  explicit NumberTokens(std::string_view text) : text_(text) {}

  // next returns the next number's text; the reader has checked the syntax up to it.
  std::string_view next() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '"') {
        skipString();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && isNumberChar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
      } else {
        ++pos_;
      }
    }
    return {};
  }

 private:
  static bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }
  void skipString() {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A value event of the reader, as the field setters see it.
struct Value {
  enum class Type { boolean, number, string };
  explicit Value(Type t) : Type(t) {}

  Type Type;
  bool Flag = false;
  std::string_view NumText;  // the number as written
  double NumReader = 0;      // the reader's own conversion, for what from_chars refuses
  std::string* Text = nullptr;
};

// toDouble converts a number correctly rounded from its text. from_chars refuses
// only an underflow here (the reader has refused overflows): the reader's conversion
// to zero or a subnormal stands then.
double toDouble(const Value& v) {
  double d = 0;
  auto res = std::from_chars(v.NumText.data(), v.NumText.data() + v.NumText.size(), d);
  if (res.ec == std::errc() && res.ptr == v.NumText.data() + v.NumText.size()) return d;
  return v.NumReader;
}

// toInt64 accepts only an integer written without fraction or exponent that fits.
std::optional<std::int64_t> toInt64(const Value& v) {
  if (v.NumText.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t i = 0;
  auto res = std::from_chars(v.NumText.data(), v.NumText.data() + v.NumText.size(), i);
  if (res.ec != std::errc() || res.ptr != v.NumText.data() + v.NumText.size()) return std::nullopt;
  return i;
}

// Reader is the event handler for the JSON reader. It fills the timeline as the
// events arrive and keeps a stack only as deep as the record nesting (four levels);
// values under ignored keys are skipped by counting their depth.
class Reader {
 public:
  Reader(std::string_view text, std::size_t maxItems) : numbers_(text), maxItems_(maxItems) {}

  Timeline Result;
  std::string Error;
  // Elements of the lists that made it into result, counted whole: only the first
  // maxItems of each list are kept.
  std::size_t ClipCount = 0;
  std::size_t AudioCount = 0;

  bool null() {
    if (skipDepth_ > 0 || stack_.empty()) return true;  // top-level null: empty timeline
    Frame& top = stack_.back();
    if (top.Record == Rec::clipList && ++top.Count <= maxItems_) top.Clips.emplace_back();
    if (top.Record == Rec::audioList && ++top.Count <= maxItems_) top.Audio.emplace_back();
    return true;  // a null field value leaves the field as it is
  }
  bool boolean(bool b) {
    Value v(Value::Type::boolean);
    v.Flag = b;
    return scalar(v);
  }
  bool number_integer(json::number_integer_t i) { return number(static_cast<double>(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return number(static_cast<double>(u)); }
  bool number_float(json::number_float_t d, const std::string&) { return number(d); }
  bool string(std::string& s) {
    Value v(Value::Type::string);
    v.Text = &s;
    return scalar(v);
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) return skip();
    if (stack_.empty()) {
      stack_.push_back(Frame{Rec::timeline});
      return true;
    }
    Frame& top = stack_.back();
    if (top.Record == Rec::clipList) return startElement(Rec::clip, top.Clips);
    if (top.Record == Rec::audioList) return startElement(Rec::audioClip, top.Audio);
    if (top.Field < 0) return skip();
    if (kindOf(top) != Kind::transition) return wrongType(top);
    stack_.push_back(Frame{Rec::transition});
    return true;
  }
  bool end_object() {
    if (skipDepth_ > 0) return unskip();
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (done.Record == Rec::transition) {
      commit(stack_.back(), [&](auto& rec, auto member) {
        if constexpr (std::is_same_v<decltype(member), std::optional<Transition> Clip::*>) {
          rec.*member = std::move(done.ReadTransition);
        }
      });
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (skipDepth_ > 0) return skip();
    if (stack_.empty()) return fail("the document is not an object");
    Frame& top = stack_.back();
    if (top.Record == Rec::clipList || top.Record == Rec::audioList)
      return fail("a list element is not an object");
    if (top.Field < 0) return skip();
    Kind kind = kindOf(top);
    if (kind != Kind::clips && kind != Kind::audio) return wrongType(top);
    stack_.push_back(Frame{kind == Kind::clips ? Rec::clipList : Rec::audioList});
    return true;
  }
  bool end_array() {
    if (skipDepth_ > 0) return unskip();
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    commit(stack_.back(), [&](auto& rec, auto member) {
      if constexpr (std::is_same_v<decltype(member), std::vector<Clip> Timeline::*>) {
        rec.*member = std::move(done.Clips);
        ClipCount = done.Count;
      } else if constexpr (std::is_same_v<decltype(member), std::vector<AudioClip> Timeline::*>) {
        rec.*member = std::move(done.Audio);
        AudioCount = done.Count;
      }
    });
    return true;
  }
  bool key(std::string& k) {
    if (skipDepth_ > 0) return true;
    Frame& top = stack_.back();
    withRecord(top, [&](auto&, auto fields) {
      top.Field = -1;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].Key == k) {
          top.Field = static_cast<int>(i);
          top.FieldExact = true;
          return;
        }
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (sameLetters(k, fields[i].Key)) {
          top.Field = static_cast<int>(i);
          top.FieldExact = false;
          return;
        }
      }
    });
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (Error.empty()) Error = e.what();
    return false;
  }

 private:
  enum class Rec { timeline, clip, audioClip, transition, clipList, audioList };
  // The JSON type a field takes: the order of the alternatives of Member.
  enum class Kind { number, integer, flag, text, transition, clips, audio };

  struct Frame {
    explicit Frame(Rec r) : Record(r) {}

    Rec Record;
    std::size_t Index = 0;  // clip and audioClip: the element's index in the list below
    std::size_t Count = 0;  // lists: elements seen, kept or not
    unsigned ExactSet = 0;  // objects: fields written from an exactly spelled key
    int Field = -1;         // objects: the field of the latest key; -1 when ignored
    bool FieldExact = false;
    std::vector<Clip> Clips;  // lists and transitions: the value being built
    std::vector<AudioClip> Audio;
    Transition ReadTransition;
  };

  // withRecord calls fn with the record an object frame fills and its field table.
  template <class F>
  auto withRecord(Frame& f, F&& fn) -> decltype(fn(Result, std::span(timelineFields))) {
    switch (f.Record) {
      case Rec::clip:
        return fn(stack_[stack_.size() - 2].Clips[f.Index], std::span(clipFields));
      case Rec::audioClip:
        return fn(stack_[stack_.size() - 2].Audio[f.Index], std::span(audioFields));
      case Rec::transition:
        return fn(f.ReadTransition, std::span(transitionFields));
      default:
        return fn(Result, std::span(timelineFields));
    }
  }

  // startElement adds a zero element to the list on top and fills it from here on.
  template <class T>
  bool startElement(Rec rec, std::vector<T>& list) {
    // Past the bound an element is only counted, so no document can make the agent
    // hold more than maxItems elements per list.
    if (++stack_.back().Count > maxItems_) return skip();
    list.emplace_back();
    Frame elem{rec};
    elem.Index = list.size() - 1;
    stack_.push_back(std::move(elem));  // list is not used after this: it may move
    return true;
  }

  Kind kindOf(Frame& f) {
    return withRecord(f, [&](auto&, auto fields) { return Kind(fields[f.Field].Target.index()); });
  }

  // mayWrite: a value from an exactly spelled key always lands; any other spelling
  // only while no exact key has written the field.
  static bool mayWrite(Frame& f) {
    unsigned bit = 1u << f.Field;
    if (f.FieldExact) {
      f.ExactSet |= bit;
      return true;
    }
    return (f.ExactSet & bit) == 0;
  }

  // commit stores a finished list or transition into the field of the object below.
  template <class F>
  void commit(Frame& parent, F&& store) {
    if (!mayWrite(parent)) return;
    withRecord(parent, [&](auto& rec, auto fields) {
      std::visit([&](auto member) { store(rec, member); }, fields[parent.Field].Target);
    });
  }

  bool number(double readerValue) {
    Value v(Value::Type::number);
    v.NumText = numbers_.next();  // every number, skipped ones too, to stay in step
    v.NumReader = readerValue;
    return scalar(v);
  }

  bool scalar(const Value& v) {
    if (skipDepth_ > 0) return true;
    if (stack_.empty()) return fail("the document is not an object");
    Frame& top = stack_.back();
    if (top.Record == Rec::clipList || top.Record == Rec::audioList)
      return fail("a list element is not an object");
    if (top.Field < 0) return true;
    return withRecord(top, [&](auto& rec, auto fields) {
      return std::visit([&](auto member) { return setScalar(top, rec, member, v); },
                        fields[top.Field].Target);
    });
  }

  template <class R, class T>
  bool setScalar(Frame& f, R& rec, T R::*member, const Value& v) {
    if constexpr (std::is_same_v<T, double>) {
      if (v.Type != Value::Type::number) return wrongType(f);
      double d = toDouble(v);
      if (mayWrite(f)) rec.*member = d;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      std::optional<std::int64_t> i;
      if (v.Type == Value::Type::number) i = toInt64(v);
      if (!i) return wrongType(f);
      if (mayWrite(f)) rec.*member = *i;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.Type != Value::Type::boolean) return wrongType(f);
      if (mayWrite(f)) rec.*member = v.Flag;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.Type != Value::Type::string) return wrongType(f);
      if (mayWrite(f)) rec.*member = std::move(*v.Text);
    } else {
      return wrongType(f);  // an object or a list field given a scalar
    }
    return true;
  }

  bool wrongType(Frame& f) {
    std::string_view key = withRecord(f, [&](auto&, auto fields) { return fields[f.Field].Key; });
    return fail("\"" + std::string(key) + "\" has the wrong type");
  }

  // skip and unskip count the depth of a value under an ignored key.
  bool skip() {
    ++skipDepth_;
    return true;
  }
  bool unskip() {
    --skipDepth_;
    return true;
  }

  bool fail(std::string text) {
    Error = std::move(text);
    return false;
  }

  NumberTokens numbers_;
  const std::size_t maxItems_;
  std::vector<Frame> stack_;
  std::size_t skipDepth_ = 0;  // > 0 while inside a value under an ignored key or past the bound
};

}  // namespace

Result<Timeline> decodeTimeline(std::string_view text, std::size_t maxItems) {
  // The JSON reader skips a byte order mark; the document allows only white space.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("bad timeline JSON: byte order mark");
  try {
    Reader reader(text, maxItems);
    if (!json::sax_parse(text.begin(), text.end(), &reader)) {
      return fail("bad timeline JSON: " + reader.Error);
    }
    if (std::size_t n = reader.ClipCount + reader.AudioCount; n > maxItems) {
      return fail(
          "timeline has " + std::to_string(n) + " clips and tracks; the limit is " + std::to_string(maxItems),
          ErrorKind::tooLarge);
    }
    return std::move(reader.Result);
  } catch (const std::exception& e) {
    return fail(std::string("bad timeline JSON: ") + e.what());
  } catch (...) {
    return fail("bad timeline JSON");
  }
}

std::optional<std::string> frameSizeError(const Timeline& t) {
  Timeline sized;
  sized.Width = t.Width;
  sized.Height = t.Height;
  applyFrameDefaults(sized);
  auto fits = [](std::int64_t side) { return side >= minFrameSide && side <= maxFrameSide; };
  if (fits(sized.Width) && fits(sized.Height)) return std::nullopt;
  return "bad frame size " + std::to_string(sized.Width) + "x" + std::to_string(sized.Height) +
         ": width and height must be from " + std::to_string(minFrameSide) + " to " +
         std::to_string(maxFrameSide) + " pixels";
}

void applyFrameDefaults(Timeline& t) {
  if (t.Width < 1) t.Width = defaultWidth;
  if (t.Height < 1) t.Height = defaultHeight;
}

}  // namespace quarn
