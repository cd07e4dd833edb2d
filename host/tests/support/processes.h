// Child processes for the end-to-end tests: started without a shell, bounded in time, killed in teardown.
#pragma once
