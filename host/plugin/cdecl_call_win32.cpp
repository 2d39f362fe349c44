/*
 * Calls a module's callbacks through one assembly routine that aligns the stack, pushes 32-bit
 * arguments and measures how far the stack pointer moved. Each invoke function packs its arguments
 * into an array and hands it to callChecked, which passes back the callback's result and notes a
 * finding when the stack came back uneven. The finding waits in the fault guard until
 * DspHost::call collects it.
 */
#include "host/plugin/cdecl_call_win32.h"

#include <string>

#include "host/plugin/fault_guard_win32.h"

// Calls fn with `count` 32-bit arguments; *popped receives the bytes the
// callee removed from the stack itself. The stack pointer before the call
// is kept in a register every convention preserves, and put back after it.
extern "C" uint32_t dsphostCallCdecl(const void* fn, const uint32_t* args, uint32_t count, int32_t* popped);
// The padding goes below the saved registers, so that the stack is aligned once the arguments are
// pushed, last one first. With 6 arguments (24 bytes) and esp at 0x1014: 0x1014 - 24 = 0xFFC,
// rounded down to 0xFF0, plus 24 = 0x1008; six pushes then end at 0xFF0.
asm(R"(
  .text
  .globl _dsphostCallCdecl
  .def _dsphostCallCdecl; .scl 2; .type 32; .endef
_dsphostCallCdecl:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  pushl %edi
  pushl %ebx
  movl 16(%ebp), %ecx
  movl 12(%ebp), %edx
  leal (,%ecx,4), %eax
  movl %esp, %ebx
  subl %eax, %ebx
  andl $-16, %ebx
  addl %eax, %ebx
  movl %ebx, %esp
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%edx,%ecx,4)
  jmp 1b
2:
  movl %esp, %esi
  call *8(%ebp)
  movl %esp, %ecx
  subl %esi, %ecx
  movl 20(%ebp), %edx
  movl %ecx, (%edx)
  leal -12(%ebp), %esp
  popl %ebx
  popl %edi
  popl %esi
  popl %ebp
  ret
)");

namespace host {
namespace {

template <typename F>
uint32_t word(F* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A cdecl callback leaves popped at 0. A stdcall one with six arguments gives 24, with one
// argument 4; a negative value means something was left pushed. The result is returned in each
// case.
uint32_t callChecked(const void* fn, const uint32_t* args, uint32_t count) {
  int32_t popped = 0;
  const uint32_t result = dsphostCallCdecl(fn, args, count, &popped);
  if (popped != 0) {
    const std::string bytes = std::to_string(popped < 0 ? -popped : popped);
    noteFinding("broke the calling convention",
                popped > 0 ? "it removed its " + bytes +
                                 " bytes of arguments from the stack on return (it is compiled stdcall; the player "
                                 "calls it cdecl and removes them itself, so its stack is " +
                                 bytes + " bytes off after each call)"
                           : "it left the stack pointer " + bytes + " bytes lower than it found it");
  }
  return result;
}

}  // namespace

int32_t invokeInit(DspModule* m) {
  const uint32_t args[] = {word(m)};
  return static_cast<int32_t>(callChecked(reinterpret_cast<const void*>(m->init), args, 1));
}

void invokeConfig(DspModule* m) {
  const uint32_t args[] = {word(m)};
  callChecked(reinterpret_cast<const void*>(m->config), args, 1);
}

void invokeQuit(DspModule* m) {
  const uint32_t args[] = {word(m)};
  callChecked(reinterpret_cast<const void*>(m->quit), args, 1);
}

int32_t invokeModifySamples(DspModule* m, void* samples, int32_t frames, int32_t bits, int32_t channels, int32_t rate) {
  const uint32_t args[] = {word(m), word(samples), static_cast<uint32_t>(frames), static_cast<uint32_t>(bits),
                           static_cast<uint32_t>(channels), static_cast<uint32_t>(rate)};
  return static_cast<int32_t>(callChecked(reinterpret_cast<const void*>(m->modifySamples), args, 6));
}

}  // namespace host
