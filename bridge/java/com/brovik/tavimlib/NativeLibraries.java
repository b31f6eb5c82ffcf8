package com.brovik.tavimlib;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * Loads the natives TAVIMJ and TAVIM once per class loader.
 *
 * <p>In this order: from the folder the system property
 * {@code tavim.library.path} names, when it is set (and nothing else); else
 * {@code System.loadLibrary("TAVIMJ")} from {@code java.library.path}; else
 * the copies inside the jar for the running platform, under
 * {@code natives/<platform>/}, extracted into a private folder of the user:
 * {@code $XDG_CACHE_HOME/tavim} or {@code ~/.cache/tavim} (on Windows
 * {@code %LOCALAPPDATA%\tavim}), then {@code <java.io.tmpdir>/tavim-<user>}.
 * The extracted set lives in a sub-folder named by the hash of the jar's file
 * list, so versions never mix and later JVMs reuse it; every file is checked
 * against its hash before it is loaded and replaced when it differs.
 */
final class NativeLibraries {
    private static final String LIST = "natives.list";
    private static boolean loaded;

    private NativeLibraries() {}

    static synchronized void load() {
        if (loaded) return;
        final String platform = platform();
        final List<String> tried = new ArrayList<>();
        final String override = System.getProperty("tavim.library.path");
        if (override != null && !override.isEmpty()) {
            final Path folder = Paths.get(override).toAbsolutePath();
            try {
                loadFrom(folder, defaultNames(platform));
            } catch (UnsatisfiedLinkError e) {
                tried.add("tavim.library.path " + folder + ": " + e.getMessage());
                throw failure(platform, tried);
            }
            loaded = true;
            return;
        }
        try {
            // Windows does not look beside TAVIMJ.dll for the DLLs it
            // imports, and takes a DLL already loaded under the same name:
            // so TAVIM.dll comes first, from the same path.
            if (platform.startsWith("windows-")) System.loadLibrary("TAVIM");
            System.loadLibrary("TAVIMJ");
            loaded = true;
            return;
        } catch (UnsatisfiedLinkError e) {
            tried.add("java.library.path " + System.getProperty("java.library.path", "") + ": " + e.getMessage());
        }
        final List<Native> natives;
        try {
            natives = jarNatives(platform);
        } catch (IOException e) {
            tried.add("the jar: " + e.getMessage());
            throw failure(platform, tried);
        }
        for (Path base : extractionBases()) {
            try {
                final Path folder = extract(base, platform, natives);
                final List<String> names = new ArrayList<>();
                for (Native n : natives) names.add(n.name);
                loadFrom(folder, names);
                loaded = true;
                return;
            } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
                tried.add(base + ": " + e);
            }
        }
        throw failure(platform, tried);
    }

    /** "linux-x86-64", "windows-x86-64", or what another system calls itself. */
    static String platform() {
        final String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        final String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        final String system = os.startsWith("windows") ? "windows" : os.replace(' ', '_');
        final boolean x64 = arch.equals("amd64") || arch.equals("x86_64") || arch.equals("x86-64");
        return system + "-" + (x64 ? "x86-64" : arch);
    }

    private static UnsatisfiedLinkError failure(String platform, List<String> tried) {
        final StringBuilder text = new StringBuilder("TAVIM natives for " + platform + " could not be loaded; tried:");
        for (String t : tried) text.append("\n  ").append(t);
        return new UnsatisfiedLinkError(text.toString());
    }

    /** The files a folder named by tavim.library.path holds, in load order. */
    private static List<String> defaultNames(String platform) {
        final List<String> names = new ArrayList<>();
        // On Linux libTAVIMJ finds libTAVIM beside itself (its run path).
        if (platform.startsWith("windows-")) names.add("TAVIM.dll");
        names.add(System.mapLibraryName("TAVIMJ"));
        return names;
    }

    private static void loadFrom(Path folder, List<String> names) {
        for (String name : names) System.load(folder.resolve(name).toString());
    }

    /** One native in the jar: its name and SHA-256 as natives.list gives them. */
    private static final class Native {
        final String name;
        final String sha256;

        Native(String name, String sha256) {
            this.name = name;
            this.sha256 = sha256;
        }
    }

    private static String resource(String platform, String name) {
        return "/natives/" + platform + "/" + name;
    }

    private static byte[] readResource(String path) throws IOException {
        try (InputStream in = NativeLibraries.class.getResourceAsStream(path)) {
            if (in == null) throw new IOException("it holds no " + path);
            return in.readAllBytes();
        }
    }

    private static List<Native> jarNatives(String platform) throws IOException {
        final String list = new String(readResource(resource(platform, LIST)), StandardCharsets.UTF_8);
        final List<Native> natives = new ArrayList<>();
        for (String line : list.split("\n")) {
            final String[] fields = line.trim().split(" ", 2);
            if (fields.length != 2 || fields[0].length() != 64 || fields[1].contains("/") || fields[1].contains("\\")) {
                continue;
            }
            natives.add(new Native(fields[1], fields[0].toLowerCase(Locale.ROOT)));
        }
        if (natives.isEmpty()) throw new IOException(resource(platform, LIST) + " names no files");
        return natives;
    }

    private static List<Path> extractionBases() {
        final List<Path> bases = new ArrayList<>();
        final boolean windows = platform().startsWith("windows-");
        final String cache = System.getenv(windows ? "LOCALAPPDATA" : "XDG_CACHE_HOME");
        if (cache != null && !cache.isEmpty() && Paths.get(cache).isAbsolute()) {
            bases.add(Paths.get(cache, "tavim"));
        } else if (!windows) {
            final String home = System.getProperty("user.home");
            if (home != null && !home.isEmpty()) bases.add(Paths.get(home, ".cache", "tavim"));
        }
        final String tmp = System.getProperty("java.io.tmpdir");
        if (tmp != null && !tmp.isEmpty()) {
            bases.add(Paths.get(tmp, "tavim-" + System.getProperty("user.name", "user")).toAbsolutePath());
        }
        return bases;
    }

    /**
     * Extracts the natives into base/<platform>-<hash> and returns that
     * folder. Each file is written to a temporary file of its own and linked
     * or moved into place in one step, so two JVMs extracting at once each
     * see either no file or a whole one.
     */
    private static Path extract(Path base, String platform, List<Native> natives) throws IOException {
        privateFolder(base);
        final Path folder = base.resolve(platform + "-" + setHash(platform));
        privateFolder(folder);
        for (Native n : natives) {
            final Path target = folder.resolve(n.name);
            if (matches(target, n.sha256)) continue;
            final byte[] bytes = readResource(resource(platform, n.name));
            if (!sha256(bytes).equals(n.sha256)) {
                throw new IOException("the jar's " + n.name + " does not match its hash in " + LIST);
            }
            final Path part = posix(folder)
                ? Files.createTempFile(folder, n.name, ".part", PosixFilePermissions.asFileAttribute(
                      EnumSet.of(PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE,
                                 PosixFilePermission.OWNER_EXECUTE)))
                : Files.createTempFile(folder, n.name, ".part");
            try {
                Files.write(part, bytes);
                moveIntoPlace(part, target, n.sha256);
            } finally {
                Files.deleteIfExists(part);
            }
        }
        return folder;
    }

    private static void moveIntoPlace(Path part, Path target, String sha256) throws IOException {
        try {
            // A link never replaces: when another JVM put its copy there
            // first, that copy stays, and a JVM that has loaded it keeps a
            // file that still has its name. Only a file that differs from the
            // jar's is replaced.
            Files.createLink(target, part);
            return;
        } catch (FileAlreadyExistsException e) {
            if (matches(target, sha256)) return;
        } catch (UnsupportedOperationException | IOException e) {
            // No hard links on this file system: moved instead.
        }
        try {
            Files.move(part, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } catch (IOException e) {
            // Windows refuses to replace a DLL another JVM has loaded; that
            // JVM put the right file there, which is what is checked.
            if (!matches(target, sha256)) throw e;
        }
    }

    private static boolean matches(Path file, String sha256) throws IOException {
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
            if (Files.exists(file, LinkOption.NOFOLLOW_LINKS)) Files.delete(file);  // a link or folder is no library
            return false;
        }
        return sha256(Files.readAllBytes(file)).equals(sha256);
    }

    /** The first 20 hex digits of the SHA-256 of the platform's natives.list. */
    private static String setHash(String platform) throws IOException {
        return sha256(readResource(resource(platform, LIST))).substring(0, 20);
    }

    private static boolean posix(Path path) {
        return path.getFileSystem().supportedFileAttributeViews().contains("posix");
    }

    /**
     * Makes folder exist as a folder only this user can write. On POSIX
     * systems a folder that is a link, belongs to another user or that
     * others may write is refused: another user could put a library of
     * their own there. On Windows the user's profile folders are private
     * already.
     */
    private static void privateFolder(Path folder) throws IOException {
        if (!posix(folder)) {
            Files.createDirectories(folder);
            return;
        }
        final Set<PosixFilePermission> ownerOnly = PosixFilePermissions.fromString("rwx------");
        if (folder.getParent() != null) Files.createDirectories(folder.getParent());
        try {
            Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(ownerOnly));
        } catch (FileAlreadyExistsException e) {
            // Checked below, as it stands.
        }
        final PosixFileAttributes attributes = Files.getFileAttributeView(
            folder, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).readAttributes();
        if (!attributes.isDirectory()) throw new IOException(folder + " is not a folder");
        final UserPrincipal me = folder.getFileSystem().getUserPrincipalLookupService()
            .lookupPrincipalByName(System.getProperty("user.name", ""));
        if (!attributes.owner().equals(me)) {
            throw new IOException(folder + " belongs to " + attributes.owner().getName() + ", not to " + me.getName());
        }
        final Set<PosixFilePermission> permissions = attributes.permissions();
        if (permissions.contains(PosixFilePermission.GROUP_WRITE) || permissions.contains(PosixFilePermission.OTHERS_WRITE)) {
            throw new IOException(folder + " may be written by other users ("
                                  + PosixFilePermissions.toString(permissions) + ")");
        }
    }

    private static String sha256(byte[] bytes) {
        try {
            final byte[] digest = MessageDigest.getInstance("SHA-256").digest(bytes);
            final StringBuilder hex = new StringBuilder();
            for (byte b : digest) hex.append(String.format("%02x", b & 0xFF));
            return hex.toString();
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JVM has SHA-256", e);
        }
    }
}
