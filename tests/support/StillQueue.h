// A front end whose rows never run, for the interface's tests and its fuzz target: every queue
// operation of the protocol, over a real queue kept nowhere, and no download.
#pragma once

#include "RemoteQueue.h"

namespace tessel::test {

using namespace tessel::rpc;

class StillQueue : public RemoteQueue {
 public:
  Queue &rows() { return queue_; }
  const Queue &queue() const override { return queue_; }
  std::vector<std::uint64_t> add(const NewDownload &d, std::string &) override {
    if (d.uris.empty())
      return {};
    const std::uint64_t id = queue_.add(d.uris.front(), "/nonexistent/" + d.options.out, 1);
    if (d.paused)
      queue_.set_state(id, QueueState::Paused);
    return {id};
  }
  void pause(std::uint64_t id) override { queue_.set_state(id, QueueState::Paused); }
  void resume(std::uint64_t id) override { queue_.set_state(id, QueueState::Queued); }
  void remove(std::uint64_t id) override { queue_.remove(id); }
  void move(std::uint64_t id, std::size_t index) override { queue_.move_to(id, index); }
  LiveFigures live(std::uint64_t) const override { return {}; }
  std::vector<std::string> uris(std::uint64_t id) const override { return {queue_.find(id)->url}; }
  std::optional<DownloadOptions> options(std::uint64_t) const override { return std::nullopt; }
  bool change_options(std::uint64_t, const DownloadOptions &, std::string &) override {
    return true;
  }
  GlobalOptions global_options() const override { return global_; }
  void change_global_options(const GlobalOptions &g) override { global_ = g; }
  std::string save_session() override { return {}; }
  void shutdown(bool) override {}

 private:
  Queue queue_;
  GlobalOptions global_;
};

}  // namespace tessel::test
