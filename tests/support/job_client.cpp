#include "support/job_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace quarn {

JobClient::JobClient(std::uint16_t port, const std::string& token, JobPace pace)
    : port_(port), auth_("X-QUARN-Token: " + token + "\r\n"), pace_(pace) {}

HttpResponse JobClient::post(const std::string& target, const std::vector<FormPart>& parts) const {
  return post(target, parts, auth_);
}

HttpResponse JobClient::post(const std::string& target, const std::vector<FormPart>& parts,
                             const std::string& headers) const {
  return request(port_, postForm(target, multipartBody(parts), headers));
}

std::string JobClient::submit(const std::string& target, const std::vector<FormPart>& parts) const {
  return idOf(post(target, parts));
}

std::string JobClient::idOf(const HttpResponse& r) {
  std::smatch m;
  if (r.Status == 200 &&
      std::regex_match(r.Body, m, std::regex(R"re(\{"id":"([0-9a-f]{24})","ok":true\}\n)re"))) {
    return m[1];
  }
  ADD_FAILURE() << "the job was not accepted: " << r.Status << " " << r.Body;
  return "";
}

HttpResponse JobClient::status(const std::string& id) const {
  return request(port_, getRequest("/job/" + id, auth_));
}

FollowedJob JobClient::follow(const std::string& id) const {
  FollowedJob f;
  const auto giveUp = std::chrono::steady_clock::now() + pace_.Patience;
  while (true) {
    HttpResponse r = status(id);
    f.LastBody = r.Body;
    f.Last = nlohmann::json::parse(r.Body, nullptr, false);
    if (!f.Last.is_object()) {
      ADD_FAILURE() << "job " << id << ": a status reply that is no JSON object: " << r.Status << " "
                    << r.Body;
      f.Last = nullptr;
      return f;
    }
    f.Polls.push_back({f.state(), f.progress()});
    if (f.state() == "done" || f.state() == "error") {
      f.Ended = true;
      return f;
    }
    if (std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(pace_.Period);
  }
  ADD_FAILURE() << "job " << id << " did not end within "
                << std::chrono::duration_cast<std::chrono::seconds>(pace_.Patience).count()
                << " s: " << f.LastBody;
  return f;
}

HttpResponse JobClient::cancel(const std::string& id) const {
  return request(port_, "DELETE /job/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_ + "\r\n");
}

HttpResponse JobClient::result(const std::string& id) const {
  return request(port_, getRequest("/job/" + id + "/result", auth_));
}

void JobClient::saveResult(const std::string& id, const std::filesystem::path& file) const {
  HttpResponse r = result(id);
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  std::ofstream(file, std::ios::binary) << r.Body;
}

JobsOfEveryState submitJobsOfEveryState(const JobClient& jobs) {
  JobsOfEveryState j;
  j.Finished = jobs.submit("/transcode", {{"file", "a.mp4", "finished"}});
  EXPECT_EQ(jobs.follow(j.Finished).state(), "done");
  j.Running = jobs.submit(
      "/job", {{"timeline", std::nullopt, R"({"width":320,"height":240,"clips":[{"file":"v","outPt":2}]})"},
               {"v", "v.mp4", "renders"}});
  j.Queued = jobs.submit("/transcode", {{"file", "b.mp4", "waits"}});
  return j;
}

}  // namespace quarn
