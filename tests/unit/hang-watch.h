// A bound on a wait that must end at once (a join, a stop): the process
// aborts with a message instead of hanging until the runner's time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

// Aborts the process, naming WHAT, when it is not destroyed within SECONDS:
// a hang in a stop cannot fail a row any other way.  It bounds a wait that
// should end at once; it measures nothing.
class HangWatch
{
  public:
    HangWatch(std::string what, int seconds)
        : watcher([this, what, seconds] {
              std::unique_lock<std::mutex> hold(lock);
              if (!woken.wait_for(hold, std::chrono::seconds(seconds), [this] { return done; })) {
                  fprintf(stderr, "%s did not return within %d s\n", what.c_str(), seconds);
                  fflush(stderr);
                  abort();
              }
          })
    {
    }
    ~HangWatch()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        woken.notify_all();
        watcher.join();
    }

  private:
    std::mutex lock;
    std::condition_variable woken;
    bool done = false;
    std::thread watcher;
};
