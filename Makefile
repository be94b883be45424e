# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
# Both install what is missing first; builds go to build/ (optimised), build-asan/ (sanitizers),
# build-tsan/ (race tests) and build-gcc/ (every target compiled by g++).
JOBS ?= $(shell nproc)
# build/ uses the system's compilers (CMake's choice: $CC/$CXX, else cc/c++, g++ on Debian);
# the sanitizer and fuzz builds need clang, and build-gcc/ proves the code builds with g++ too.
CLANG = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
GCC = -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
RUN_DIR ?= $(CURDIR)/.run

.PHONY: run run-core test test-memory test-tsan deps build build-asan build-gcc bench clean

deps:
	@bash scripts/install-deps

# Only what `make run` and `make run-core` run; `make bench` adds the benchmarks to the same tree.
build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=OFF >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: deps
	@cmake -S . -B build-asan -G Ninja $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)

# Libraries, programs, tests, fuzz targets (seed replayers under g++) and benchmarks, with
# warnings as errors; nothing here runs. Configured afresh each time (a few seconds, nothing
# rebuilt), since a tree made earlier with another compiler would otherwise drop these options.
# -O2, where g++'s flow warnings work, instead of Release's -O3, which costs more and warns no more;
# test, fuzz and benchmark code at -Og, as nothing here times it.
build-gcc: deps
	@cmake --fresh -S . -B build-gcc -G Ninja $(GCC) -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=ON -DVORN_BENCH=ON \
	  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DVORN_TEST_CODE_OPTIONS=-Og -DVORN_WEBUI_FROM=$(WEBUI_FROM) >/dev/null
	@cmake --build build-gcc -j $(JOBS)

# The product: the window, the backend and the core in one process. Its files go where a user's
# would (~/.vorn, ~/.local/share/vorn-dashboard); without a display it says so and stops.
run: build
	exec $(CURDIR)/build/dashboard/backend/vorn-dashboard

# The peer core alone, on loopback, without discovery broadcasts, its files in .run/.
run-core: build
	@mkdir -p $(RUN_DIR)
	cd $(RUN_DIR) && exec $(CURDIR)/build/core/vorn-core -b -l

# Every target compiled by g++, the memory tests from that build, the race tests under
# ThreadSanitizer, then every test under ASan+UBSan.
# The page is built once, in build-asan/, and the other trees embed it.
test: build-asan
	@$(MAKE) --no-print-directory build-gcc WEBUI_FROM=$(CURDIR)/build-asan
	@$(MAKE) --no-print-directory test-memory
	@$(MAKE) --no-print-directory test-tsan WEBUI_FROM=$(CURDIR)/build-asan
	cd build-asan && \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --output-on-failure -j $(JOBS) --timeout 600

# The *_memory_test cases once more from build-gcc/, without sanitizers: the memory a process
# gives back through glibc and the pages it faults are only seen there.
test-memory:
	cd build-gcc && ctest -L memory --output-on-failure -j 2 --timeout 600

# The *_race_test binaries under ThreadSanitizer; only they are built.
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_BENCH=OFF \
	  -DVORN_WEBUI_FROM=$(WEBUI_FROM) >/dev/null
	@cmake --build build-tsan --target race_tests -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	ctest -L tsan --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON >/dev/null
	@cmake --build build -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-gcc
