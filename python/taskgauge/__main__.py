import sys

from taskgauge.cli import main

sys.exit(main())
