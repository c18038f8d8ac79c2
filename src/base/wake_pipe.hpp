#pragma once

// A pipe that another thread writes a byte to when it has something for a loop that
// polls descriptors: the loop polls the read end and drains it when woken.
namespace trelvanic {

class WakePipe {
  public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    // From any thread; a full pipe already wakes the reader.
    void wake() const;
    // Empties the pipe (the loop's side).
    void drain() const;

  private:
    int fds_[2] = {-1, -1};
};

}  // namespace trelvanic
