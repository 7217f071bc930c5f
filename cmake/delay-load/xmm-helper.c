/* The delay-import thunks' call of the loader's helper, with the
   floating-point argument registers saved (cmake/SelvoraDelayLoad.cmake).

   binutils' x86-64 thunk (2.40) saves RCX, RDX, R8 and R9, the integer
   arguments of the function being called for the first time, then calls
   __delayLoadHelper2(descriptor, import-table entry), which loads the DLL,
   finds the function and writes its address into the entry; the thunk then
   jumps to it. XMM0-XMM3, its floating-point arguments, are not saved, and
   LoadLibrary and GetProcAddress may change them. The link sends the
   thunks' calls here (--wrap=__delayLoadHelper2): the registers are saved,
   the C run-time's helper (__real___delayLoadHelper2) called, the registers
   restored, and its result returned in RAX.

   Stack: 8 bytes of return address on entry, then 0x68 bytes: the callee's
   32-byte home area at 0x00, XMM0-XMM3 at 0x20-0x5F (16-byte aligned, as
   RSP is after the subtraction), 8 bytes of padding. */
#if !defined(__x86_64__) || !defined(__MINGW32__)
#error "the delay-load helper is for x86-64 MinGW-w64 only"
#endif

__asm__(
    "  .text\n"
    "  .p2align 4\n"
    "  .globl __wrap___delayLoadHelper2\n"
    "  .def __wrap___delayLoadHelper2; .scl 2; .type 32; .endef\n"
    "  .seh_proc __wrap___delayLoadHelper2\n"
    "__wrap___delayLoadHelper2:\n"
    "  subq $0x68, %rsp\n"
    "  .seh_stackalloc 0x68\n"
    "  .seh_endprologue\n"
    "  movdqa %xmm0, 0x20(%rsp)\n"
    "  movdqa %xmm1, 0x30(%rsp)\n"
    "  movdqa %xmm2, 0x40(%rsp)\n"
    "  movdqa %xmm3, 0x50(%rsp)\n"
    "  call __real___delayLoadHelper2\n"
    "  movdqa 0x20(%rsp), %xmm0\n"
    "  movdqa 0x30(%rsp), %xmm1\n"
    "  movdqa 0x40(%rsp), %xmm2\n"
    "  movdqa 0x50(%rsp), %xmm3\n"
    "  addq $0x68, %rsp\n"
    "  ret\n"
    "  .seh_endproc\n");
