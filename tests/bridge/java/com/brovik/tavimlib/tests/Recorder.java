package com.brovik.tavimlib.tests;

import com.brovik.tavimlib.TAVIMEventHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** A handler that keeps every event with the thread it arrived on. */
class Recorder implements TAVIMEventHandler {
    enum Kind { LIST, STATE, DATA }

    static final class Event {
        final Kind kind;
        final int type;
        final int count;
        final int state;
        final String text;
        final Thread thread;

        Event(Kind kind, int type, int count, int state, String text) {
            this.kind = kind;
            this.type = type;
            this.count = count;
            this.state = state;
            this.text = text;
            this.thread = Thread.currentThread();
        }

        @Override
        public String toString() {
            return kind + "(" + type + "," + count + "," + state + "," + text + ")";
        }
    }

    final LinkedBlockingQueue<Event> events = new LinkedBlockingQueue<>();

    @Override
    public void onDeviceListJ(int type, int count, String list) {
        events.add(new Event(Kind.LIST, type, count, 0, list));
    }

    @Override
    public void onDeviceConnectionStateChangedJ(int state) {
        events.add(new Event(Kind.STATE, 0, 0, state, null));
    }

    @Override
    public void onDeviceDataStringJ(String hexText) {
        events.add(new Event(Kind.DATA, 0, 0, 0, hexText));
    }

    /** The next event, waiting at most seconds; fails when none comes. */
    Event next(long seconds) throws InterruptedException {
        Event e = events.poll(seconds, TimeUnit.SECONDS);
        if (e == null) throw new AssertionError("no event within " + seconds + " s");
        return e;
    }

    /** The next event of a kind, skipping others. */
    Event next(Kind kind, long seconds) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (true) {
            long left = deadline - System.nanoTime();
            Event e = events.poll(Math.max(0, left), TimeUnit.NANOSECONDS);
            if (e == null) throw new AssertionError("no " + kind + " event within " + seconds + " s");
            if (e.kind == kind) return e;
        }
    }

    /** The next received data with this text, skipping other events. */
    Event nextData(String text, long seconds) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (true) {
            long left = deadline - System.nanoTime();
            Event e = events.poll(Math.max(0, left), TimeUnit.NANOSECONDS);
            if (e == null) throw new AssertionError("no data " + text + " within " + seconds + " s");
            if (e.kind == Kind.DATA && text.equals(e.text)) return e;
        }
    }

    /** What has arrived so far. */
    List<Event> drain() {
        List<Event> out = new ArrayList<>();
        events.drainTo(out);
        return out;
    }
}
