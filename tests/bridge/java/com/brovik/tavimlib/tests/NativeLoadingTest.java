package com.brovik.tavimlib.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * The jar loads its own natives: each case runs LoadProbe in a JVM of its own
 * with TAVIM.jar and the test classes on the class path, a java.library.path
 * that holds nothing, and a cache and temporary folder of the test's own.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class NativeLoadingTest {
    static final String PLATFORM = "linux-x86-64";
    static final Path JAR = Paths.get(System.getProperty("tavimj.jar"));
    static final Path TEST_JAR = Paths.get(System.getProperty("tavimj.testjar"));
    static final Path BUILD_NATIVES = Paths.get(System.getProperty("tavimj.nativedir"));

    @TempDir Path work;
    Path cache;
    Path tmp;
    Path empty;

    @BeforeEach
    void folders() throws IOException {
        cache = Files.createDirectory(work.resolve("cache"));
        tmp = Files.createDirectory(work.resolve("tmp"));
        empty = Files.createDirectory(work.resolve("empty"));
    }

    static final class Run {
        final int exit;
        final String out;
        final String err;

        Run(int exit, String out, String err) {
            this.exit = exit;
            this.out = out;
            this.err = err;
        }

        /** The path the probe printed for TAVIMJ or TAVIM. */
        Path mapped(String which) {
            for (String line : out.split("\n")) {
                if (line.startsWith(which + "=")) return Paths.get(line.substring(which.length() + 1));
            }
            throw new AssertionError("no " + which + " mapped:\n" + this);
        }

        @Override
        public String toString() {
            return "exit " + exit + "\nstdout:\n" + out + "\nstderr:\n" + err;
        }
    }

    /** Starts LoadProbe with the test's folders, its output going to out and err. */
    Process launch(Path out, Path err, String... jvmOptions) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + empty);
        command.add("-Djava.io.tmpdir=" + tmp);
        command.addAll(List.of(jvmOptions));
        command.addAll(List.of("-cp", JAR + ":" + TEST_JAR, "com.brovik.tavimlib.tests.LoadProbe"));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("XDG_CACHE_HOME", cache.toString());
        builder.environment().remove("TAVIM_DEBUG");
        builder.redirectOutput(out.toFile());
        builder.redirectError(err.toFile());
        return builder.start();
    }

    /** Waits (60 s at most) for a probe and checks that the JNI checks and sanitizers found nothing. */
    static Run finish(Process process, Path out, Path err) throws Exception {
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("the probe JVM did not end within 60 s");
        }
        Run run = new Run(process.exitValue(), Files.readString(out), Files.readString(err));
        assertFalse(run.err.contains("WARNING in native method") || run.err.contains("Sanitizer"), run.toString());
        return run;
    }

    Run run(String... jvmOptions) throws Exception {
        Path out = Files.createTempFile(work, "out", ".txt");
        Path err = Files.createTempFile(work, "err", ".txt");
        return finish(launch(out, err, jvmOptions), out, err);
    }

    /** The natives.list of the jar: name to SHA-256. */
    static Map<String, String> jarList() throws IOException {
        Map<String, String> list = new HashMap<>();
        for (String line : new String(jarEntry("natives/" + PLATFORM + "/natives.list"), StandardCharsets.UTF_8)
                               .split("\n")) {
            String[] fields = line.split(" ");
            if (fields.length == 2) list.put(fields[1], fields[0]);
        }
        return list;
    }

    static byte[] jarEntry(String name) throws IOException {
        try (JarFile jar = new JarFile(JAR.toFile()); InputStream in = jar.getInputStream(jar.getEntry(name))) {
            return in.readAllBytes();
        }
    }

    /** The one folder the natives were extracted into under base. */
    static Path extracted(Path base) throws IOException {
        try (Stream<Path> entries = Files.list(base)) {
            List<Path> folders = entries.collect(Collectors.toList());
            assertEquals(1, folders.size(), folders.toString());
            assertTrue(folders.get(0).getFileName().toString().startsWith(PLATFORM + "-"), folders.toString());
            return folders.get(0);
        }
    }

    static void assertHoldsTheJarsNatives(Path folder) throws IOException {
        for (String name : jarList().keySet()) {
            assertArrayEquals(jarEntry("natives/" + PLATFORM + "/" + name), Files.readAllBytes(folder.resolve(name)),
                              name);
        }
    }

    static String permissions(Path p) throws IOException {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(p, LinkOption.NOFOLLOW_LINKS));
    }

    @Test
    void theJarAloneExtractsItsNativesAndASecondJvmReusesThem() throws Exception {
        assertEquals(List.of("libTAVIM.so.0", "libTAVIMJ.so"), new ArrayList<>(new TreeSet<>(jarList().keySet())));
        Run first = run();
        assertEquals(0, first.exit, first.toString());
        Path base = cache.resolve("tavim");
        Path folder = extracted(base);
        assertEquals(folder.resolve("libTAVIMJ.so"), first.mapped("TAVIMJ"));
        assertEquals(folder.resolve("libTAVIM.so.0"), first.mapped("TAVIM"));
        assertHoldsTheJarsNatives(folder);
        assertEquals("rwx------", permissions(base));
        assertEquals("rwx------", permissions(folder));
        try (Stream<Path> files = Files.list(folder)) {
            assertEquals(2, files.count(), "no temporary file is left");
        }

        Map<String, Object> keys = new HashMap<>();
        Map<String, FileTime> times = new HashMap<>();
        for (String name : jarList().keySet()) {
            keys.put(name, Files.readAttributes(folder.resolve(name), "unix:ino").get("ino"));
            times.put(name, Files.getLastModifiedTime(folder.resolve(name)));
        }
        Run second = run();
        assertEquals(0, second.exit, second.toString());
        assertEquals(folder.resolve("libTAVIMJ.so"), second.mapped("TAVIMJ"));
        for (String name : jarList().keySet()) {
            assertEquals(keys.get(name), Files.readAttributes(folder.resolve(name), "unix:ino").get("ino"), name);
            assertEquals(times.get(name), Files.getLastModifiedTime(folder.resolve(name)), name);
        }
    }

    @Test
    void aCorruptedExtractedFileIsReplaced() throws Exception {
        assertEquals(0, run().exit);
        Path folder = extracted(cache.resolve("tavim"));
        // One file cut short, one overwritten: a crash during a copy, a stray write.
        byte[] whole = Files.readAllBytes(folder.resolve("libTAVIMJ.so"));
        Files.write(folder.resolve("libTAVIMJ.so"), Arrays.copyOf(whole, whole.length / 2));
        Files.write(folder.resolve("libTAVIM.so.0"), "not a library".getBytes(StandardCharsets.US_ASCII));
        Run again = run();
        assertEquals(0, again.exit, again.toString());
        assertEquals(folder.resolve("libTAVIMJ.so"), again.mapped("TAVIMJ"));
        assertHoldsTheJarsNatives(folder);
    }

    @Test
    void jvmsStartingTogetherShareOneExtraction() throws Exception {
        List<Process> processes = new ArrayList<>();
        List<Path[]> outputs = new ArrayList<>();
        for (int i = 0; i < 4; ++i) {
            Path out = Files.createTempFile(work, "out", ".txt");
            Path err = Files.createTempFile(work, "err", ".txt");
            processes.add(launch(out, err));
            outputs.add(new Path[] {out, err});
        }
        Path folder = null;
        try {
            for (int i = 0; i < processes.size(); ++i) {
                Run run = finish(processes.get(i), outputs.get(i)[0], outputs.get(i)[1]);
                assertEquals(0, run.exit, run.toString());
                if (folder == null) folder = run.mapped("TAVIMJ").getParent();
                // Each loaded the file that is there now: none was replaced under another.
                assertEquals(folder.resolve("libTAVIMJ.so"), run.mapped("TAVIMJ"), run.toString());
                assertEquals(folder.resolve("libTAVIM.so.0"), run.mapped("TAVIM"), run.toString());
            }
        } finally {
            for (Process p : processes) p.destroyForcibly();
        }
        assertEquals(folder, extracted(cache.resolve("tavim")));
        assertHoldsTheJarsNatives(folder);
        try (Stream<Path> files = Files.list(folder)) {
            assertEquals(2, files.count(), "no temporary file is left");
        }
    }

    @Test
    void tavimLibraryPathWinsOverJavaLibraryPathAndTheJar() throws Exception {
        Path own = Files.createDirectory(work.resolve("own"));
        for (String name : List.of("libTAVIMJ.so", "libTAVIM.so.0")) {
            Files.copy(BUILD_NATIVES.resolve(name).toRealPath(), own.resolve(name));
        }
        Run run = run("-Dtavim.library.path=" + own, "-Djava.library.path=" + BUILD_NATIVES);
        assertEquals(0, run.exit, run.toString());
        assertEquals(own.resolve("libTAVIMJ.so"), run.mapped("TAVIMJ"));
        assertEquals(own.resolve("libTAVIM.so.0"), run.mapped("TAVIM"));
        assertFalse(Files.exists(cache.resolve("tavim")), "nothing was extracted");

        // A folder without the natives fails, even though the jar has them.
        Run missing = run("-Dtavim.library.path=" + empty);
        assertEquals(3, missing.exit, missing.toString());
        assertTrue(missing.out.contains(PLATFORM), missing.out);
        assertTrue(missing.out.contains("tavim.library.path " + empty), missing.out);
        assertFalse(Files.exists(cache.resolve("tavim")), "nothing was extracted");
    }

    @Test
    void aFolderOthersCanWriteIsNotUsed() throws Exception {
        Path shared = Files.createDirectory(cache.resolve("tavim"));
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
        Run run = run();
        assertEquals(0, run.exit, run.toString());
        Path fallback = tmp.resolve("tavim-" + System.getProperty("user.name"));
        assertEquals(extracted(fallback).resolve("libTAVIMJ.so"), run.mapped("TAVIMJ"));
        try (Stream<Path> entries = Files.list(shared)) {
            assertEquals(0, entries.count(), "nothing was written into the shared folder");
        }

        // With no safe folder left the error names the platform, every place
        // tried and why each failed.
        Files.setPosixFilePermissions(fallback, PosixFilePermissions.fromString("rwxrwx---"));
        Run failed = run();
        assertEquals(3, failed.exit, failed.toString());
        for (String part : List.of(PLATFORM, "java.library.path " + empty, shared + ": ", fallback + ": ",
                                   "may be written by other users (rwxrwxrwx)",
                                   "may be written by other users (rwxrwx---)")) {
            assertTrue(failed.out.contains(part), "\"" + part + "\" missing in:\n" + failed.out);
        }
    }
}
