# make run   - install what is missing, build the release configuration, start Cadenzio
# make test  - install what is missing, build the test configuration (ASan+UBSan), run every test
# make bench - build the release configuration with benchmarks and run them
# make fuzz  - build the fuzz targets with libFuzzer (ASan+UBSan) and run each FUZZ_SECONDS (60)
JOBS  ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: deps run test bench fuzz release testbuild clean

deps:
	@scripts/install-deps

release: deps
	@$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCZ_TESTS=OFF -DCZ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/release -j $(JOBS)

run: release
	./build/release/app/cadenzio

testbuild: deps
	@$(CMAKE) -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCZ_SANITIZE=ON -DCZ_TESTS=ON -DCZ_BENCH=ON >/dev/null
	@$(CMAKE) --build build/test -j $(JOBS)

test: testbuild
	@cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest -j $(JOBS) --output-on-failure --timeout 300

bench: deps
	@scripts/install-deps $$(sed -e 's/#.*//' bench/packages.txt)
	@$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCZ_TESTS=OFF -DCZ_BENCH=ON >/dev/null
	@$(CMAKE) --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done

fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf build
