package com.brovik.tavimlib.tests;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;

/** A TCP peer on 127.0.0.1 at an ephemeral port, standing in for a device. */
final class LoopbackPeer implements AutoCloseable {
    private final ServerSocket server;
    private Socket client;

    LoopbackPeer() throws IOException {
        server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
        server.setSoTimeout(10_000);
    }

    int port() {
        return server.getLocalPort();
    }

    /** Address text for setAddress with connection type TCP/IP. */
    String address() {
        return "127.0.0.1:" + port();
    }

    /** Waits (10 s at most) for the library to connect. */
    void accept() throws IOException {
        client = server.accept();
        client.setSoTimeout(10_000);
    }

    void send(byte[] bytes) throws IOException {
        client.getOutputStream().write(bytes);
        client.getOutputStream().flush();
    }

    /** Reads exactly n bytes (10 s at most for each). */
    byte[] read(int n) throws IOException {
        byte[] out = new byte[n];
        InputStream in = client.getInputStream();
        int got = 0;
        while (got < n) {
            int r = in.read(out, got, n - got);
            if (r < 0) throw new IOException("peer stream ended after " + got + " bytes");
            got += r;
        }
        return out;
    }

    /** Waits (10 s at most) until the library ends the connection, skipping what it still sends. */
    void awaitEndOfStream() throws IOException {
        InputStream in = client.getInputStream();
        byte[] skipped = new byte[4096];
        while (in.read(skipped) >= 0) {}
    }

    /** Ends the connection from the device's side. */
    void closeClient() throws IOException {
        if (client != null) client.close();
    }

    @Override
    public void close() throws IOException {
        closeClient();
        server.close();
    }
}
