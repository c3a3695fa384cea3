/* The data server's clock. */
#ifndef TAVSERVER_CLOCK_H
#define TAVSERVER_CLOCK_H

/* The wall clock, or one that starts at a fixed time and runs on. */
class ServerClock {
public:
    ServerClock();
    explicit ServerClock(double start);
    /* Seconds since 1970. */
    double Now() const;

private:
    double offset_;
};

/* A monotonic clock in milliseconds, for deadlines and pauses. */
double MonoMs();

#endif /* TAVSERVER_CLOCK_H */
