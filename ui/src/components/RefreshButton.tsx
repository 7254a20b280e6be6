import { RefreshCw } from "lucide-react";

// The header's refresh control; spins and stays disabled while a load is running.
export function RefreshButton({ label, refreshing, onRefresh }: { label: string; refreshing: boolean; onRefresh: () => void }) {
  return (
    <button
      type="button"
      className={`refresh-button${refreshing ? " is-refreshing" : ""}`}
      aria-label={label}
      title={label}
      disabled={refreshing}
      onClick={onRefresh}
    >
      <RefreshCw size={15} aria-hidden="true" className="refresh-icon" />
    </button>
  );
}
