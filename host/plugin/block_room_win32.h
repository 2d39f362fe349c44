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

// A block that ends exactly at a page boundary, for what a plug-in does just
// past its block. The pages after it (room for as many frames again, which
// the plug-in may return) are inaccessible until touched: the first touch of
// each is noted, read or write, and the page is then opened so the call goes
// on. A read there is a read past the block; a write there is allowed up to
// the frames the plug-in returns. A last page beyond that room always
// faults. Guard bytes sit before the block as in BlockRoom. One room is
// armed at a time in the process.
class PageEndRoom {
 public:
  PageEndRoom() = default;
  ~PageEndRoom();
  PageEndRoom(const PageEndRoom&) = delete;
  PageEndRoom& operator=(const PageEndRoom&) = delete;

  bool allocate(uint64_t blockBytes, uint64_t tailBytes, std::string* error);
  uint8_t* data() const { return block_; }
  uint64_t size() const { return blockBytes_; }

  // Closes the pages after the block, refills them and the guard bytes, and
  // makes this the room that faults after the block are noted for.
  void arm();
  // Stops noting (the pages stay as they are).
  void disarm();

  // The first read past the block, as an offset from the block's end.
  std::optional<uint64_t> readPast() const;
  // The furthest byte written past the block and past `allowedBytes` from
  // its start, as an offset from the block's start; nothing when all writes
  // stayed within.
  std::optional<uint64_t> writtenPast(uint64_t allowedBytes) const;
  // Where a guard byte before the block changed, as a negative offset.
  std::optional<int64_t> damageBefore() const;

  static constexpr uint32_t kGuardBytes = 64;
  static constexpr uint8_t kFill = 0xA5;

 private:
  void* base_ = nullptr;
  uint64_t reserved_ = 0;
  uint8_t* block_ = nullptr;
  uint64_t blockBytes_ = 0;
  uint8_t* tail_ = nullptr;  // the page after the block
  uint64_t tailBytes_ = 0;   // whole pages
};

}  // namespace host
