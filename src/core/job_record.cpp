#include "core/job_record.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "platform/file_writer.h"
#include "platform/paths.h"

namespace quarn {

namespace {

using json = nlohmann::json;

// Times are microseconds since the Unix epoch: fine enough to keep the acceptance
// order of jobs that came within one millisecond.
std::int64_t microsOf(WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

WallTime timeOf(std::int64_t us) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::microseconds(us)));
}

json timeOrNull(const std::optional<WallTime>& t) {
  return t ? json(microsOf(*t)) : json(nullptr);
}

bool isID(const std::string& s) {
  if (s.size() != 2 * idBytes) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A name the folder holds for the agent's own use, never a source.
bool isReserved(const std::string& name) {
  return name == recordName || name == folderLockName || name == outputName;
}

// Field reads that fail with the field's name, for a record that does not read.
struct Reader {
  const json& Doc;
  std::string Missing;

  const json* at(const char* key, json::value_t type) {
    auto it = Doc.find(key);
    const bool number = type == json::value_t::number_float;
    if (it == Doc.end() || !(it->type() == type || (number && it->is_number()) ||
                             (type == json::value_t::number_integer && it->is_number_unsigned()))) {
      if (Missing.empty()) Missing = key;
      return nullptr;
    }
    return &*it;
  }
  std::string text(const char* key) {
    const json* v = at(key, json::value_t::string);
    return v ? v->get<std::string>() : std::string();
  }
  std::int64_t integer(const char* key) {
    const json* v = at(key, json::value_t::number_integer);
    return v ? v->get<std::int64_t>() : 0;
  }
  double number(const char* key) {
    const json* v = at(key, json::value_t::number_float);
    return v ? v->get<double>() : 0;
  }
  bool flag(const char* key) {
    const json* v = at(key, json::value_t::boolean);
    return v && v->get<bool>();
  }
  std::optional<WallTime> maybeTime(const char* key) {
    auto it = Doc.find(key);
    if (it != Doc.end() && it->is_null()) return std::nullopt;
    return timeOf(integer(key));
  }
};

}  // namespace

std::string encodeJobRecord(const JobRecord& r) {
  json sources = json::array();
  for (const RecordSource& s : r.Sources) {
    sources.push_back({{"field", s.Field}, {"name", s.Name}, {"size", s.Size}, {"digest", s.Digest}});
  }
  json doc = {{"version", recordVersion},
              {"id", r.ID},
              {"kind", kindName(r.Kind)},
              {"state", stateName(r.State)},
              {"progress", r.Progress},
              {"error", r.Error},
              {"cancelled", r.Cancelled},
              {"interrupted", r.Interrupted},
              {"resumed", r.Resumed},
              {"accepted", microsOf(r.Accepted)},
              {"started", timeOrNull(r.Started)},
              {"ended", timeOrNull(r.Ended)},
              {"timeline", r.Timeline},
              {"sources", sources},
              {"segments", r.Segments},
              {"segmentEncoder", r.SegmentEncoder}};
  return doc.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
}

Result<JobRecord> decodeJobRecord(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the record is not a JSON object");
  Reader rd{doc, {}};
  JobRecord r;
  if (rd.integer("version") != recordVersion) return fail("the record is of another layout");
  r.ID = rd.text("id");
  const std::string kind = rd.text("kind"), state = rd.text("state");
  r.Progress = rd.number("progress");
  r.Error = rd.text("error");
  r.Cancelled = rd.flag("cancelled");
  r.Interrupted = rd.flag("interrupted");
  r.Resumed = static_cast<int>(rd.integer("resumed"));
  r.Accepted = timeOf(rd.integer("accepted"));
  r.Started = rd.maybeTime("started");
  r.Ended = rd.maybeTime("ended");
  r.Timeline = rd.text("timeline");
  r.SegmentEncoder = rd.text("segmentEncoder");
  const json* sources = rd.at("sources", json::value_t::array);
  const json* segments = rd.at("segments", json::value_t::array);
  if (!rd.Missing.empty()) return fail("the record's \"" + rd.Missing + "\" is missing or of another type");

  if (!isID(r.ID)) return fail("the record's id is not a job identifier");
  if (kind == "render") {
    r.Kind = JobKind::render;
  } else if (kind == "transcode") {
    r.Kind = JobKind::transcode;
  } else {
    return fail("the record's kind \"" + kind + "\" is unknown");
  }
  bool known = false;
  for (JobState s : {JobState::queued, JobState::running, JobState::done, JobState::error}) {
    if (state == stateName(s)) {
      r.State = s;
      known = true;
    }
  }
  if (!known) return fail("the record's state \"" + state + "\" is unknown");
  if (!(r.Progress >= 0 && r.Progress <= 1)) return fail("the record's progress lies outside 0 to 1");
  if (r.Resumed < 0) return fail("the record's resume count is negative");
  if (r.Kind == JobKind::render && r.Timeline.empty()) return fail("the render's record has no timeline");

  for (const json& s : *sources) {
    if (!s.is_object()) return fail("a source of the record is not an object");
    Reader sr{s, {}};
    RecordSource src;
    src.Field = sr.text("field");
    src.Name = sr.text("name");
    src.Size = static_cast<std::uint64_t>(sr.integer("size"));
    src.Digest = sr.text("digest");
    if (!sr.Missing.empty()) return fail("a source's \"" + sr.Missing + "\" is missing or of another type");
    if (!isPlainFileName(src.Name) || isReserved(src.Name)) {
      return fail("a source's name \"" + src.Name + "\" is not a plain name in the job's folder");
    }
    r.Sources.push_back(std::move(src));
  }
  if (r.Kind == JobKind::transcode && r.Sources.size() != 1) {
    return fail("the transcode's record does not name one source");
  }
  for (const json& n : *segments) {
    if (!n.is_number_unsigned()) return fail("a segment of the record is not a number");
    r.Segments.push_back(n.get<std::size_t>());
  }
  return r;
}

}  // namespace quarn
