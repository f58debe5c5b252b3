// RecoveryWriters for tests: each writer creates its file at once (as the
// sink writer does) and appends the raw samples it is given, checking that
// they come time-stamped in order; any step can fail or be slowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "rizazuvo/journal/journal_recovery.h"

class FakeRecoveryWriters : public RecoveryWriters {
 public:
  std::atomic<Hresult> begin_result{kSOk};
  std::atomic<Hresult> create_result{kSOk};
  std::atomic<Hresult> finalize_result{kSOk};
  // Writes fail from this many samples on (counted over every writer).
  std::atomic<int> fail_write_from{-1};
  std::atomic<int> write_delay_ms{0};
  std::atomic<int> writes{0};
  std::atomic<int> passes{0};
  std::atomic<int> out_of_order{0};

  Hresult BeginPass() override {
    ++passes;
    return begin_result.load();
  }
  void EndPass() override {}

  Hresult CreateWriter(const Utf16String& path, std::unique_ptr<MediaWriter>* writer) override {
    const std::filesystem::path file(path);
    std::ofstream(file, std::ios::binary | std::ios::trunc).flush();
    if (Failed(create_result.load())) return create_result.load();
    *writer = std::make_unique<Writer>(file, *this);
    return kSOk;
  }

 private:
  class Writer : public MediaWriter {
   public:
    Writer(std::filesystem::path file, FakeRecoveryWriters& owner)
        : out_(file, std::ios::binary | std::ios::app), owner_(owner) {}
    Hresult WriteSample(const std::int16_t* samples, std::size_t frames, std::uint64_t time,
                        std::uint64_t duration) override {
      if (const int delay = owner_.write_delay_ms.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      const int call = owner_.writes++;
      if (owner_.fail_write_from.load() >= 0 && call >= owner_.fail_write_from.load()) {
        return kEFail;
      }
      if (time != frames_ * 10000000 / 48000 || duration != frames * 10000000 / 48000) {
        ++owner_.out_of_order;
      }
      frames_ += frames;
      out_.write(reinterpret_cast<const char*>(samples),
                 static_cast<std::streamsize>(frames * 4));
      out_.flush();
      return kSOk;
    }
    Hresult Finalize() override { return owner_.finalize_result.load(); }

   private:
    std::ofstream out_;
    FakeRecoveryWriters& owner_;
    std::uint64_t frames_ = 0;
  };
};
