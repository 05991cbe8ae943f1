# make run   - install what is missing, build the release configuration, start Cadenzio
# make test  - install what is missing, build the test configuration (ASan+UBSan), run every test
# make bench - build the release configuration with benchmarks and run them
# make fuzz  - build the fuzz targets with libFuzzer (ASan+UBSan) and run each FUZZ_SECONDS (60)
# make screenshots - build the test configuration, run the window tests and show where their PNGs are
# make e2e  - build the test configuration, replay the main flows on the real program under Xvfb, show the PNGs
# make tsan  - build the user-interface logic tests with ThreadSanitizer and run them
JOBS  ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: deps run test bench fuzz release testbuild screenshots e2e tsan clean

deps:
	@scripts/install-deps

release: deps
	@$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCZ_TESTS=OFF -DCZ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/release -j $(JOBS)

run: release
	./build/release/app/cadenzio

# The test configuration is compiled by clang: its front end takes the test
# programs' template-heavy sources in less than half of GCC's time, which is
# most of a two-core CI run.  The release build stays with GCC.
testbuild: deps
	@# A build folder configured by another compiler starts afresh: CMake would
	@# drop this command's settings along with that folder's cache.
	@grep -qs '^CMAKE_CXX_COMPILER:.*clang++' build/test/CMakeCache.txt || rm -rf build/test
	@$(CMAKE) -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCZ_SANITIZE=ON -DCZ_TESTS=ON -DCZ_BENCH=OFF \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@$(CMAKE) --build build/test -j $(JOBS)

# Many tests wait on the tools that make or read their files and on the disk:
# twice as many tests as cores keep the cores busy.
test: testbuild
	@cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -j $$(( $(JOBS) * 2 )) --output-on-failure --timeout 300

bench: deps
	@scripts/install-deps $$(sed -e 's/#.*//' bench/packages.txt)
	@$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCZ_TESTS=OFF -DCZ_BENCH=ON >/dev/null
	@$(CMAKE) --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done

screenshots: testbuild
	@rm -rf build/test/screenshots
	@cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -L 'ui_qt_tests|app_tests|screenshots' -j $(JOBS) --output-on-failure --timeout 300
	@echo "Screenshots: $(CURDIR)/build/test/screenshots"

# The flows of app/tests/autotest/flows replayed by "cadenzio --autotest"
# on a virtual X server, with real keys by xdotool.
e2e: testbuild
	@app/tests/autotest/e2e.sh build/test

tsan: deps
	@$(CMAKE) -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCZ_TSAN=ON -DCZ_TESTS=ON >/dev/null
	@$(CMAKE) --build build/tsan -j $(JOBS) --target ui_tests
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/cmake/ThreadSanitizer-sound.supp build/tsan/ui/ui_tests

fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf build
