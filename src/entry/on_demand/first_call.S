/* The first call of any function of a library opened on first use lands in
   its library's first_call with the slot's index in r11: the argument
   registers (and al, the vector count of a variadic call) are kept while the
   library's bind opens it and fills every slot, then the call goes on to the
   function as if made directly. x86-64 System V only. */
	.section .note.GNU-stack,"",@progbits

	.macro first_call name, bind
	.text
	.p2align 4
	.globl \name
	.hidden \name
	.type \name,@function
\name:
	.cfi_startproc
	pushq %rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	movq %rsp, %rbp
	.cfi_def_cfa_register %rbp
	/* Entered with the stack 8 past a 16-byte boundary: after the push and
	   these 192 bytes it is aligned for the vector stores and the call. */
	subq $192, %rsp
	movq %rdi, 0(%rsp)
	movq %rsi, 8(%rsp)
	movq %rdx, 16(%rsp)
	movq %rcx, 24(%rsp)
	movq %r8, 32(%rsp)
	movq %r9, 40(%rsp)
	movq %rax, 48(%rsp)
	movdqa %xmm0, 64(%rsp)
	movdqa %xmm1, 80(%rsp)
	movdqa %xmm2, 96(%rsp)
	movdqa %xmm3, 112(%rsp)
	movdqa %xmm4, 128(%rsp)
	movdqa %xmm5, 144(%rsp)
	movdqa %xmm6, 160(%rsp)
	movdqa %xmm7, 176(%rsp)
	movl %r11d, %edi
	call \bind
	movq %rax, %r11
	movq 0(%rsp), %rdi
	movq 8(%rsp), %rsi
	movq 16(%rsp), %rdx
	movq 24(%rsp), %rcx
	movq 32(%rsp), %r8
	movq 40(%rsp), %r9
	movq 48(%rsp), %rax
	movdqa 64(%rsp), %xmm0
	movdqa 80(%rsp), %xmm1
	movdqa 96(%rsp), %xmm2
	movdqa 112(%rsp), %xmm3
	movdqa 128(%rsp), %xmm4
	movdqa 144(%rsp), %xmm5
	movdqa 160(%rsp), %xmm6
	movdqa 176(%rsp), %xmm7
	leave
	.cfi_def_cfa %rsp, 8
	jmp *%r11
	.cfi_endproc
	.size \name,.-\name
	.endm

	first_call kestrune_image_library_first_call, kestrune_image_library_bind
	first_call kestrune_network_library_first_call, kestrune_network_library_bind
