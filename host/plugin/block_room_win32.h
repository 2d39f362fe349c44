// The memory a block is handed over in: room for twice the block's frames,
// since a plug-in may return up to twice as many as it was given, with guard
// bytes on both sides and a page beyond them that faults when touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

class BlockRoom {
 public:
  BlockRoom() = default;
  ~BlockRoom();
  BlockRoom(const BlockRoom&) = delete;
  BlockRoom& operator=(const BlockRoom&) = delete;

  // False, with the reason, when the system cannot give that much.
  bool allocate(uint64_t bytes, std::string* error);
  uint8_t* data() const { return room_; }
  uint64_t size() const { return bytes_; }

  // Refills the guard bytes before each call.
  void arm();
  // Where the first changed guard byte lies, relative to the room's start
  // (negative before it); nothing when the guards are intact.
  std::optional<int64_t> damage() const;

  static constexpr uint32_t kGuardBytes = 64;
  static constexpr uint8_t kGuardByte = 0xA5;

 private:
  void* base_ = nullptr;
  uint8_t* room_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace host
