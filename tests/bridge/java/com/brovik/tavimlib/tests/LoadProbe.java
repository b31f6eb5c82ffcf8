package com.brovik.tavimlib.tests;

import com.brovik.tavimlib.TAVIM;
import com.brovik.tavimlib.TavimMessage;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Set;
import java.util.TreeSet;

/**
 * Run by NativeLoadingTest in a JVM of its own: loads the natives through the
 * device classes, uses both the static class and the codec, and prints the
 * files the natives were mapped from ("TAVIMJ=path", "TAVIM=path"), or
 * "failed: " and the loader's error with exit code 3.
 */
public final class LoadProbe {
    public static void main(String[] args) throws Exception {
        try {
            TavimMessage m = TavimMessage.request(1, 2, new byte[] {3});
            if (m.toBytes().length != 12) throw new AssertionError("codec gave " + m);
            if (TAVIM.TAVIMJ_isDeviceConnected()) throw new AssertionError("a device is open");
        } catch (UnsatisfiedLinkError e) {
            System.out.println("failed: " + e.getMessage());
            System.exit(3);
        }
        Set<String> mapped = new TreeSet<>();
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            int at = line.indexOf('/');
            if (at < 0) continue;
            String path = line.substring(at);
            // A file replaced after it was loaded shows as "... (deleted)".
            if (path.contains("/libTAVIMJ.so")) mapped.add("TAVIMJ=" + path);
            if (path.contains("/libTAVIM.so")) mapped.add("TAVIM=" + path);
        }
        for (String line : mapped) System.out.println(line);
    }
}
