#pragma once
// The system refusing threads, as a full address space or a thread limit would, through the
// engine's fault hook at "thread-start".

namespace testing_support {

// While it lives, the first `allowed` threads the engine starts start, and every later one is
// refused (std::system_error, EAGAIN); -1 refuses none.
struct thread_refusal {
    explicit thread_refusal(int allowed);
    ~thread_refusal();
    thread_refusal(const thread_refusal&) = delete;
    thread_refusal& operator=(const thread_refusal&) = delete;
};

}  // namespace testing_support
